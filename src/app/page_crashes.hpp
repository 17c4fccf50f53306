#pragma once
// What happens when the process behind a window's page ends: the page is loaded again,
// unless pages have ended three times within a minute; then the user is told and the
// application quits, rather than reloading a page that keeps dying.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

// Managed state: when pages' processes ended lately.
class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 3;
  static constexpr std::chrono::minutes kWindow{1};

  // Notes one end at `now`; how many ended within the minute up to it, this one included.
  std::size_t note(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> recent_;
};

// Logs "web_process_terminated" with the reason, then reloads the page, or, at the limit,
// shows the error box and runs the quit sequence.
void on_page_terminated(const platform::AppHandle& app, platform::Window& window,
                        const std::string& reason,
                        PageCrashes::Clock::time_point now = PageCrashes::Clock::now());

}  // namespace tessavo::app
