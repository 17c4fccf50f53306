#pragma once
// Puts the backend's settings aside so that it starts with defaults after its next
// restart, and forgets the tool servers' stored tokens and tool cache.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessavo::diagnostics {

struct ConfigResetResult {
  std::optional<std::string> backup;  // full path of the backup of config.json
  std::vector<std::string> removed;   // file names actually deleted
};
// {"backup":…,"removed":[…]} in that order.
nlohmann::ordered_json to_json(const ConfigResetResult& result);

// Renames config.json to "config.json.bak-<UTC stamp>" (a second reset within the same
// second gets "-2", "-3", … after the stamp, so no backup is ever replaced), then deletes
// mcp-tools-cache.json and mcp-tokens.json and logs "config_reset". Fails only when the
// backup cannot be made, and then deletes nothing.
Result<ConfigResetResult> reset_config();

}  // namespace tessavo::diagnostics
