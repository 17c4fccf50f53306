// When a transfer counts as stalled: slower than the floor for a whole window, however
// the bytes are spread, and across a redirect that starts the count again.
#include "updater/stall_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace tessavo::updater {
namespace {

struct StallCase {
  const char* name;
  // The count libcurl reports at each second of the transfer.
  std::function<std::uint64_t(int second)> received;
  std::optional<int> stalled_at;  // the first second found stalled, if any within 100
};

TEST(StallWatchTest, StallsOnlyAfterAWholeWindowUnderTheFloor) {
  const StallRule rule{.floor_bytes_per_second = 100, .window = std::chrono::seconds(10)};
  const StallCase cases[] = {
      {"silent from the start", [](int) { return 0; }, 10},
      {"twice the floor", [](int s) { return 200 * s; }, std::nullopt},
      {"just under the floor", [](int s) { return 99 * s; }, 10},
      {"a byte a second", [](int s) { return s; }, 10},
      {"a burst, then silence", [](int s) { return 10'000 * std::min(s, 4); }, 14},
      {"bursts that keep up on average", [](int s) { return 1'000 * (s / 9); }, std::nullopt},
      {"a redirect starts the count again", [](int s) { return s <= 5 ? 150 * s : 150 * (s - 5); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = StallWatch::Clock::now();
    StallWatch watch(rule, start);
    std::optional<int> stalled_at;
    for (int second = 0; second <= 100 && !stalled_at; ++second)
      if (watch.stalled(c.received(second), start + std::chrono::seconds(second)))
        stalled_at = second;
    EXPECT_EQ(stalled_at, c.stalled_at);
  }
}

}  // namespace
}  // namespace tessavo::updater
