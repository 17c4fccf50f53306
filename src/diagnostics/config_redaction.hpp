#pragma once
// The backend's config.json as the diagnostics bundle carries it: tool-server secrets
// masked, everything else as it was.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessavo::diagnostics {

// The file's bytes as JSON, when they are UTF-8 text holding one JSON value (white space
// may follow it) nested no deeper than kMaxJsonNesting.
std::optional<nlohmann::json> parse_config(std::string_view bytes);

// Every value of each "mcp_servers"[i]."env" and ."headers" object becomes "[redacted]";
// the keys stay. Applies only when "mcp_servers" is an array; other shapes are kept.
nlohmann::json redact_config(nlohmann::json config);

// The folder of the backend's queue ("queue_path"), which holds the audit logs.
std::optional<std::filesystem::path> queue_folder(const nlohmann::json& config);

}  // namespace tessavo::diagnostics
