// When a transfer counts as stalled: too few bytes within the window just past, judged from
// the end of its first window on, however the bytes are spread, and across a redirect that
// starts the count again.
#include "updater/stall_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace tessavo::updater {
namespace {

using std::chrono::milliseconds;

struct StallCase {
  const char* name;
  // The count libcurl reports at each moment of the transfer.
  std::function<std::uint64_t(milliseconds at)> received;
  // When it must be found stalled at the earliest, if within five minutes.
  std::optional<milliseconds> stalled_from;
};

std::uint64_t seconds_of(milliseconds at) { return static_cast<std::uint64_t>(at.count()) / 1000; }

TEST(StallWatchTest, StallsWhenTheMinuteJustPastHadTooFewBytes) {
  const StallRule rule;  // the updater's: 60 KiB in any minute
  constexpr std::uint64_t kNeeded = 60 * 1024;
  const StallCase cases[] = {
      {"silent from the start", [](milliseconds) { return 0; }, milliseconds(60'000)},
      {"just under the floor", [](milliseconds at) { return 1000 * at.count() / 1000; },
       milliseconds(60'000)},
      {"just over the floor", [](milliseconds at) { return 1100 * at.count() / 1000; },
       std::nullopt},
      // 144 bytes a second on average, but each burst is above the floor for seconds.
      {"6000 bytes every 50 s", [](milliseconds at) { return 6000 * (1 + seconds_of(at) / 50); },
       milliseconds(60'000)},
      {"a minute's bytes every 50 s",
       [](milliseconds at) { return kNeeded * (1 + seconds_of(at) / 50); }, std::nullopt},
      // A large burst keeps a transfer alive for one window, not for as long as it covers.
      {"10 MB at once, then silence", [](milliseconds) { return 10'000'000; },
       milliseconds(60'100)},
      // Judged on every minute, not on whole minutes from the start (that would be 180 s).
      {"fast for 90 s, then silent",
       [](milliseconds at) { return 4096 * std::min<std::uint64_t>(seconds_of(at), 90); },
       milliseconds(135'100)},
      {"a redirect starts the count again",
       [](milliseconds at) {
         return 1500 * (at.count() < 5000 ? at.count() : at.count() - 5000) / 1000;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = StallWatch::Clock::now();
    StallWatch watch(rule, start);
    std::optional<milliseconds> stalled_at;
    // libcurl reports after each piece and about once a second without one: every 100 ms
    // here, ten times as often as the watch keeps marks.
    for (milliseconds at{0}; at <= milliseconds(300'000) && !stalled_at; at += milliseconds(100))
      if (watch.stalled(c.received(at), start + at)) stalled_at = at;
    if (!c.stalled_from) {
      EXPECT_EQ(stalled_at, std::nullopt) << stalled_at->count() << " ms";
      continue;
    }
    ASSERT_TRUE(stalled_at.has_value());
    // A window may count up to its one-second step long, never short.
    EXPECT_GE(*stalled_at, *c.stalled_from);
    EXPECT_LE(*stalled_at, *c.stalled_from + milliseconds(1000));
  }
}

}  // namespace
}  // namespace tessavo::updater
