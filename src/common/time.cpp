/*
 * Formats UTC time points with fmt's chrono support and renders durations as text. Each time point
 * is floored to milliseconds and then to whole seconds, so the fraction digits come from integer
 * arithmetic.
 */
#include "common/time.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tessavo {
namespace {

std::chrono::sys_time<std::chrono::milliseconds> to_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

}  // namespace

std::string rfc3339_millis(SystemTime t) {
  const auto ms = to_millis(t);
  // %S on a seconds time point prints whole seconds only, so the milliseconds are added
  // separately. For example, 41.007 s gives 7, which is padded to ".007".
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, (ms - secs).count());
}

std::string file_stamp(SystemTime t) {
  return fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string file_stamp_millis(SystemTime t) {
  const auto ms = to_millis(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y%m%d-%H%M%S}{:03d}", secs, (ms - secs).count());
}

std::string duration_text(std::chrono::seconds duration) {
  const auto seconds = duration.count();
  // 90 s is not a whole minute and stays "90 seconds". 120 s gives "2 minutes". Zero is excluded
  // from the minutes case, so it stays "0 seconds".
  const bool in_minutes = seconds != 0 && seconds % 60 == 0;
  const auto count = in_minutes ? seconds / 60 : seconds;
  return fmt::format("{} {}{}", count, in_minutes ? "minute" : "second", count == 1 ? "" : "s");
}

}  // namespace tessavo
