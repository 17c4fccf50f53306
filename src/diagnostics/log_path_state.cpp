#include "diagnostics/log_path_state.hpp"

#include <map>
#include <string>

namespace tessavo::diagnostics {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LogPathState>> states;
};

// Never destroyed, as pumps and flushers may outlive main. The shell writes a handful of
// logs, so the map stays small.
Registry& registry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

std::shared_ptr<LogPathState> log_path_state(const std::filesystem::path& path) {
  Registry& known = registry();
  std::scoped_lock lock(known.mutex);
  auto& state = known.states[path.native()];
  if (!state) state = std::make_shared<LogPathState>(path);
  return state;
}

std::vector<std::shared_ptr<LogPathState>> every_log() {
  Registry& known = registry();
  std::scoped_lock lock(known.mutex);
  std::vector<std::shared_ptr<LogPathState>> states;
  states.reserve(known.states.size());
  for (const auto& [path, state] : known.states) states.push_back(state);
  return states;
}

}  // namespace tessavo::diagnostics
