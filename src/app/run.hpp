#pragma once
// Process start: the start-up sequence on the main thread and the assembly of the
// application that the window shell's event loop runs.
#include <functional>
#include <memory>
#include <vector>

#include "app/app_context.hpp"
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/blocking_pool.hpp"

namespace tessavo::app {

using CommandHandler = std::function<bool(const platform::AppHandle&, platform::CommandCall&)>;
using SetupHook = std::function<Status(const platform::AppHandle&)>;
using WindowEventListener = std::function<void(const platform::AppHandle&, platform::Window&,
                                               const platform::WindowEvent&)>;
using RunEventCallback = std::function<void(const platform::AppHandle&, platform::RunEvent)>;

// Everything the window shell builds the application from, besides the context.
struct AppBuilder {
  std::shared_ptr<platform::StateRegistry> states = std::make_shared<platform::StateRegistry>();
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>();
  CommandHandler command_handler;
  SetupHook setup;
  std::vector<WindowEventListener> window_listeners;

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states->manage(std::move(state));
    return *this;
  }
};

// The window shell's event loop: builds the application from `builder` and `context`,
// creates window "main" and runs the set-up hook on its first event, and returns the
// exit code once an exit was asked for (after Exit reached `on_run`).
using EventLoop =
    std::function<int(AppBuilder builder, AppContext context, RunEventCallback on_run)>;

// The start-up sequence; ends the process with the event loop's exit code.
[[noreturn]] void run(const EventLoop& event_loop);

}  // namespace tessavo::app
