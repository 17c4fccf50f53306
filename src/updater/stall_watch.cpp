#include "updater/stall_watch.hpp"

#include <fmt/format.h>

#include "common/time.hpp"

namespace tessavo::updater {

std::string stall_text(const StallRule& rule) {
  return fmt::format("the server sent fewer than {} bytes a second for {}",
                     rule.floor_bytes_per_second, duration_text(rule.window));
}

StallWatch::StallWatch(StallRule rule, Clock::time_point start) : rule_(rule), kept_up_at_(start) {}

bool StallWatch::stalled(std::uint64_t received, Clock::time_point now) {
  total_ += received >= last_ ? received - last_ : received;
  last_ = received;
  const std::uint64_t needed =
      rule_.floor_bytes_per_second * static_cast<std::uint64_t>(rule_.window.count());
  if (total_ - progress_ >= needed) {
    progress_ = total_;
    kept_up_at_ = now;
    return false;
  }
  return now - kept_up_at_ >= rule_.window;
}

}  // namespace tessavo::updater
