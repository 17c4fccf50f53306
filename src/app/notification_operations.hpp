#pragma once
// The notification plugin's operations: whether desktop notifications can be shown (a
// notification server answers on the session bus), asking for that permission, and
// showing one. Each waits for the bus off the main loop and answers the call itself.
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

void notification_is_permission_granted(const platform::AppHandle& app,
                                        platform::CommandCall& call);
void notification_request_permission(const platform::AppHandle& app, platform::CommandCall& call);
void notification_notify(const platform::AppHandle& app, platform::CommandCall& call);

}  // namespace tessavo::app
