#pragma once
// What the recovery screen shows when the backend cannot be reached: where the files
// are, whether the backend process runs, how it was started and the end of both logs.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/log_tail.hpp"

namespace tessavo::diagnostics {

// The backend supervision's view, read under its own locks (see read_backend_status).
struct BackendStatus {
  bool alive = false;
  std::optional<std::string> launch;  // the launch text; none when never started
};

struct RecoveryInfo {
  std::string log_dir;
  std::string config_dir;
  bool backend_alive = false;
  std::optional<std::string> launch;
  std::string app_version;
  std::vector<LogTail> logs;  // backend.log, then rust-shell.jsonl
};
// Members in the order of the struct; "launch" is null when absent.
nlohmann::ordered_json to_json(const RecoveryInfo& info);

// `lines`: the page's count of log lines; none means 30, and more than 500 means 500.
RecoveryInfo recovery_info(const BackendStatus& backend, std::optional<std::uint64_t> lines);

// Reads the backend's managed state: `child` first (held and not yet exited means alive;
// a failed query means not alive), released, then `launch`, formatted by `label`. A
// template so that this layer names no type of the supervision above it; the command
// instantiates it with the backend's state and its launch_label.
template <class State, class Label>
BackendStatus read_backend_status(State& state, Label&& label) {
  BackendStatus status;
  {
    auto child = state.child.lock();
    if (child->has_value()) {
      auto exited = (*child)->try_wait();
      status.alive = exited.has_value() && !exited->has_value();
    }
  }
  {
    auto launch = state.launch.lock();
    if (launch->has_value()) status.launch = label((*launch)->plan);
  }
  return status;
}

}  // namespace tessavo::diagnostics
