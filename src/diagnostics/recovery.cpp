/*
 * Gathers what the recovery screen shows: the log and config folders, the backend's status, the
 * app version and the last lines of both logs. It then turns all of this into ordered JSON.
 */
#include "diagnostics/recovery.hpp"

#include <algorithm>
#include <cstddef>

#include "common/app_identity.hpp"
#include "common/text.hpp"
#include "diagnostics/paths.hpp"

namespace tessavo::diagnostics {
namespace {

constexpr std::size_t kDefaultRecoveryLines = 30;
constexpr std::size_t kMaxRecoveryLines = 500;

// Clamps in 64 bits before narrowing, so a huge request cannot wrap; none gives 30 and 10000 gives
// 500.
std::size_t recovery_line_count(std::optional<std::uint64_t> lines) {
  if (!lines) return kDefaultRecoveryLines;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*lines, kMaxRecoveryLines));
}

}  // namespace

nlohmann::ordered_json to_json(const RecoveryInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["log_dir"] = info.log_dir;
  out["config_dir"] = info.config_dir;
  out["backend_alive"] = info.backend_alive;
  out["launch"] = info.launch ? nlohmann::ordered_json(*info.launch) : nullptr;
  out["app_version"] = info.app_version;
  out["logs"] = nlohmann::ordered_json::array();
  for (const auto& tail : info.logs) out["logs"].push_back(to_json(tail));
  return out;
}

RecoveryInfo recovery_info(const BackendStatus& backend, std::optional<std::uint64_t> lines) {
  // Read once, so the tails and the reported log_dir name the same folder even if the environment
  // changes between calls.
  const auto logs = log_dir();
  RecoveryInfo info;
  info.logs = collect_log_tails(
      {{"backend.log", logs / "backend.log"}, {"rust-shell.jsonl", logs / "rust-shell.jsonl"}},
      recovery_line_count(lines));
  info.log_dir = path_text(logs);
  info.config_dir = path_text(config_dir());
  info.backend_alive = backend.alive;
  info.launch = backend.launch;
  info.app_version = std::string(kAppVersion);
  return info;
}

}  // namespace tessavo::diagnostics
