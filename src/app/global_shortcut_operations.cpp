/*
 * Connects the page's global-shortcut operations to the window shell, each keyed by the calling
 * window's label and the required `shortcut` text. Registration gives the shell a callback that
 * emits the event for each key state. An error from the shell is returned unchanged as the page's
 * rejection.
 */
#include "app/global_shortcut_operations.hpp"

#include "app/command_args.hpp"

namespace tessavo::app {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;

Result<Json> global_shortcut_register(const AppHandle& app, const CommandCall& call) {
  auto shortcut = text_arg(call, "shortcut");
  if (!shortcut) return std::unexpected(std::move(shortcut.error()));
  // The callback keeps only a weak reference to the shell, so it does not keep the shell alive,
  // and once the shell is gone a key event is dropped. The chord text is copied in, so the event
  // repeats it exactly as it was registered.
  auto on_event = [shell = app.weak_shell(), shortcut = *shortcut](platform::KeyState state) {
    if (auto live = shell.lock())
      live->emit(
          kGlobalShortcutEvent,
          Json{{"shortcut", shortcut}, {"state", std::string(platform::key_state_name(state))}});
  };
  if (auto registered =
          app.shell().register_global_shortcut(call.window_label, *shortcut, std::move(on_event));
      !registered)
    return std::unexpected(std::move(registered.error()));
  return nullptr;
}

Result<Json> global_shortcut_unregister(const AppHandle& app, const CommandCall& call) {
  auto shortcut = text_arg(call, "shortcut");
  if (!shortcut) return std::unexpected(std::move(shortcut.error()));
  if (auto removed = app.shell().unregister_global_shortcut(call.window_label, *shortcut); !removed)
    return std::unexpected(std::move(removed.error()));
  return nullptr;
}

Result<Json> global_shortcut_is_registered(const AppHandle& app, const CommandCall& call) {
  auto shortcut = text_arg(call, "shortcut");
  if (!shortcut) return std::unexpected(std::move(shortcut.error()));
  auto registered = app.shell().is_global_shortcut_registered(call.window_label, *shortcut);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // The shell's answer becomes the reply value as it is.
  return *registered;
}

}  // namespace tessavo::app
