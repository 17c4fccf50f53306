/*
 * Turns config.json bytes into JSON and derives from it a copy with tool-server secrets masked and
 * the queue folder. Each step accepts any JSON shape and returns the input unchanged, or nothing,
 * when an expected key or type is missing.
 */
#include "diagnostics/config_redaction.hpp"

#include "common/json_nesting.hpp"
#include "common/text.hpp"
#include "diagnostics/paths.hpp"

namespace tessavo::diagnostics {

std::optional<nlohmann::json> parse_config(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto value = parse_bounded_json(bytes);
  // A discarded value marks bytes that did not parse as one bounded JSON value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Taken by value: the masked copy is returned, and the caller's JSON stays intact.
nlohmann::json redact_config(nlohmann::json config) {
  if (!config.is_object()) return config;
  const auto servers = config.find("mcp_servers");
  if (servers == config.end() || !servers->is_array()) return config;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    for (const char* secret_map : {"env", "headers"}) {
      const auto found = server.find(secret_map);
      if (found == server.end() || !found->is_object()) continue;
      // Each value is replaced whole, nested objects included. For example, {"TOKEN":"abc"}
      // becomes {"TOKEN":"[redacted]"}.
      for (auto& value : *found) value = "[redacted]";
    }
  }
  return config;
}

std::optional<std::filesystem::path> queue_folder(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto queue = config.find("queue_path");
  if (queue == config.end() || !queue->is_string()) return std::nullopt;
  return parent_folder(queue->get<std::string>());
}

}  // namespace tessavo::diagnostics
