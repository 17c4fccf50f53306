#pragma once
// How many of the engine's notable lines its runs may copy into the shell log, so that a
// chatty engine cannot push the shell's own lines out of it: engine.log keeps every
// line, the shell log at most `lines` in each window, of at most `bytes` together (a line
// of control characters is six times as long written out as read). The rest are counted and
// reported in one line with the first notable line after the window, or when the output ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace tessavo::engine {

class EngineLogLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kLinesPerWindow = 20;
  static constexpr std::size_t kBytesPerWindow = 24 * 1024;
  static constexpr std::chrono::seconds kWindow{60};

  explicit EngineLogLimit(std::size_t lines = kLinesPerWindow,
                          std::chrono::steady_clock::duration window = kWindow,
                          Clock clock = std::chrono::steady_clock::now,
                          std::size_t bytes = kBytesPerWindow);

  // What to do with one notable line.
  struct Decision {
    bool copy = false;         // the line goes to the shell log
    std::size_t left_out = 0;  // lines a window that is over left out, to report first
  };
  // `bytes`: how long the line's copy would be as written.
  Decision take(std::size_t bytes = 0);

  // The lines left out and not yet reported, now counted as reported: for when an output
  // stream ends, so that a count does not wait for a line that never comes.
  std::size_t take_left_out();

 private:
  const std::size_t lines_;
  const std::size_t bytes_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex mutex_;  // both output pumps of one engine run share the limit
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  std::size_t copied_ = 0;
  std::size_t copied_bytes_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace tessavo::engine
