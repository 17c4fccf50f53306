#pragma once
// The global-shortcut plugin's operations: register, unregister and is-registered, each
// for one chord text of the calling window's page (argument `shortcut`). Every press and
// release of a registered chord reaches the page as the event "global-shortcut" with
// {shortcut: the text as registered, state: "Pressed" or "Released"}.
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

inline constexpr std::string_view kGlobalShortcutEvent = "global-shortcut";

Result<platform::Json> global_shortcut_register(const platform::AppHandle& app,
                                                const platform::CommandCall& call);
Result<platform::Json> global_shortcut_unregister(const platform::AppHandle& app,
                                                  const platform::CommandCall& call);
Result<platform::Json> global_shortcut_is_registered(const platform::AppHandle& app,
                                                     const platform::CommandCall& call);

}  // namespace tessavo::app
