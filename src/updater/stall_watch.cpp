#include "updater/stall_watch.hpp"

#include <fmt/format.h>

#include "common/time.hpp"

namespace tessavo::updater {
namespace {

// Marks within a window. A window's bytes are counted from the newest mark at or before its
// start, and no report comes more than a step after a mark without making another, so a
// window is counted up to a step too long, never too short.
constexpr int kMarksPerWindow = 60;

}  // namespace

std::string stall_text(const StallRule& rule) {
  return fmt::format("the server sent fewer than {} bytes a second for {}",
                     rule.floor_bytes_per_second, duration_text(rule.window));
}

StallWatch::StallWatch(StallRule rule, Clock::time_point start)
    : rule_(rule), start_(start), marks_{{start, 0}} {}

bool StallWatch::stalled(std::uint64_t received, Clock::time_point now) {
  total_ += received >= last_ ? received - last_ : received;
  last_ = received;
  const Clock::duration window = rule_.window;
  if (now - marks_.back().at >= window / kMarksPerWindow) marks_.push_back({now, total_});
  const Clock::time_point window_start = now - window;
  while (marks_.size() > 1 && marks_[1].at <= window_start) marks_.pop_front();
  // Like libcurl's own limit, a transfer has its first whole window before it is judged.
  if (now - start_ < window) return false;
  const std::uint64_t needed =
      rule_.floor_bytes_per_second * static_cast<std::uint64_t>(rule_.window.count());
  return total_ - marks_.front().total < needed;
}

}  // namespace tessavo::updater
