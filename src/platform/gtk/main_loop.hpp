#pragma once
// Getting work onto the GLib main loop, and what a panic there means.
#include <functional>

namespace tessavo::platform::gtk {

// Queues `task` on the default main context; it runs on the next loop iteration, never
// inline. Safe from any thread.
void post_to_main_loop(std::function<void()> task);

// Runs a body that GTK called on the main thread. A panic cannot unwind through GTK's C
// frames: once the hook has reported it, the process ends with exit code 101.
void run_guarded(const std::function<void()>& body);

// Runs `handler` on the main loop for each SIGTERM, SIGINT or SIGHUP caught since
// catch_termination_signals().
void on_termination_request(std::function<void()> handler);

}  // namespace tessavo::platform::gtk
