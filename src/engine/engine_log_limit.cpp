/*
 * Rations copied lines per window under one mutex: take opens a new window once the previous is
 * over, returning its left-out count, and take_left_out drains that count.
 */
#include "engine/engine_log_limit.hpp"

#include <utility>

namespace tessavo::engine {

EngineLogLimit::EngineLogLimit(std::size_t lines, std::chrono::steady_clock::duration window,
                               Clock clock, std::size_t bytes)
    : lines_(lines), bytes_(bytes), window_(window), clock_(std::move(clock)) {}

EngineLogLimit::Decision EngineLogLimit::take(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  Decision decision;
  const auto now = clock_();
  // A window opens with the first notable line after the previous one is over.
  if (!window_start_ || now - *window_start_ >= window_) {
    decision.left_out = std::exchange(left_out_, 0);
    window_start_ = now;
    copied_ = 0;
    copied_bytes_ = 0;
  }
  // Both bounds hold at once: with bytes at 24,576, even a window's first line of 25,000 bytes is
  // counted as left out.
  if (copied_ < lines_ && copied_bytes_ + bytes <= bytes_) {
    ++copied_;
    copied_bytes_ += bytes;
    decision.copy = true;
  } else {
    ++left_out_;
  }
  return decision;
}

std::size_t EngineLogLimit::take_left_out() {
  std::scoped_lock lock(mutex_);
  return std::exchange(left_out_, 0);
}

}  // namespace tessavo::engine
