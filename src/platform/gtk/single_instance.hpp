#pragma once
// The first launch in a user session owns the application's name on the session bus;
// later launches hand over to it.
#include <functional>

namespace tessavo::platform::gtk {

// Runs `handler` on the main loop whenever a later launch asks for the window.
void on_reopen_request(std::function<void()> handler);

}  // namespace tessavo::platform::gtk
