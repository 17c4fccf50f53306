#pragma once
// Crash reports, the session lock, the crash state of this start and the quit step.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo::diagnostics {

// Set by every quit step and never cleared; the watchers read it.
extern std::atomic<bool> APP_QUITTING;

struct CrashState {
  bool crashed = false;
  std::uint64_t reports = 0;
  std::optional<std::string> last_kind;
};
// {"crashed":…,"reports":…,"last_kind":…} in that order.
nlohmann::ordered_json to_json(const CrashState& state);

// Managed state: the crash state of this start, written once before the event loop.
struct CrashStateHolder {
  CrashState state;
};

void write_crash_report(std::string_view kind, const nlohmann::json& detail);
std::vector<std::filesystem::path> list_crash_reports();
CrashState check_previous_session();
CrashState crash_state(const CrashStateHolder& holder);
// The quit step: sets APP_QUITTING, logs "app_quit" and removes the session lock. Only the
// first call of a process does anything.
void mark_app_quit();
void acknowledge_crash_reports();

// Installs the hook that writes a crash report and a "panic" log line before chaining to
// the previous hook, and the fatal-signal handlers that do the same.
void install_panic_hook();

// Puts the shell's fatal-signal handlers back in front of handlers that a library
// installed after them (the web engine's JavaScript runtime does, without an alternate
// stack, when the first page message reaches it), so that a stack overflow on the main
// thread is still reported. Faults that are not the shell's go on to the displaced
// handler. Cheap when nothing changed.
void keep_fault_handlers_first();

}  // namespace tessavo::diagnostics
