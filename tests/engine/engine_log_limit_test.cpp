// How many engine lines one run copies into the shell log: so many per window, and so many
// bytes, the rest counted and reported once the window is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/engine_log_limit.hpp"

namespace tessavo::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Take {
  int at_seconds;        // when the notable line comes, from the first one
  bool copy;             // copied into the shell log
  std::size_t left_out;  // lines of an earlier window reported with it
};

struct LimitCase {
  const char* name;
  std::vector<Take> takes;
};

class EngineLogLimitWindows : public ::testing::TestWithParam<LimitCase> {};

// Three lines a minute.
TEST_P(EngineLogLimitWindows, CopiesSoManyPerWindowThenReportsTheRest) {
  Clock::time_point now{};
  EngineLogLimit limit(3, 60s, [&] { return now; });
  for (const auto& take : GetParam().takes) {
    SCOPED_TRACE(take.at_seconds);
    now = Clock::time_point{} + std::chrono::seconds(take.at_seconds);
    const auto decision = limit.take();
    EXPECT_EQ(decision.copy, take.copy);
    EXPECT_EQ(decision.left_out, take.left_out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLogLimitWindows,
    ::testing::Values(
        LimitCase{"under_the_limit", {{0, true, 0}, {1, true, 0}, {2, true, 0}}},
        LimitCase{"over_the_limit",
                  {{0, true, 0}, {0, true, 0}, {0, true, 0}, {1, false, 0}, {59, false, 0}}},
        LimitCase{"the_next_window_reports_then_copies",
                  {{0, true, 0},
                   {0, true, 0},
                   {0, true, 0},
                   {1, false, 0},
                   {2, false, 0},
                   {60, true, 2},
                   {61, true, 0}}},
        LimitCase{"a_window_without_left_out_lines_reports_nothing",
                  {{0, true, 0}, {30, true, 0}, {90, true, 0}}},
        // The window after a quiet spell starts at its own first line, not on the minute.
        LimitCase{"the_window_restarts_at_its_first_line",
                  {{0, true, 0},
                   {0, true, 0},
                   {0, true, 0},
                   {5, false, 0},
                   {100, true, 1},
                   {101, true, 0},
                   {102, true, 0},
                   {103, false, 0},
                   {159, false, 0},
                   {160, true, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines long as written use up the window's bytes before its count: at most so much of the
// shell log a minute, whatever the engine prints.
TEST(EngineLogLimit, LongLinesUseUpTheWindowsBytes) {
  Clock::time_point now{};
  EngineLogLimit limit(
      20, 60s, [&] { return now; }, 1000);
  EXPECT_TRUE(limit.take(600).copy);
  EXPECT_FALSE(limit.take(600).copy);  // would pass the bytes
  EXPECT_TRUE(limit.take(400).copy);   // fits beside the first
  EXPECT_FALSE(limit.take(1).copy);
  now += 60s;
  const auto next = limit.take(1000);
  EXPECT_TRUE(next.copy);
  EXPECT_EQ(next.left_out, 2u);
}

TEST(EngineLogLimit, LeftOutLinesAreReportedOnce) {
  Clock::time_point now{};
  EngineLogLimit limit(1, 60s, [&] { return now; });
  limit.take();
  limit.take();
  limit.take();
  EXPECT_EQ(limit.take_left_out(), 2u);  // the output ended: reported now
  EXPECT_EQ(limit.take_left_out(), 0u);
  now += 60s;
  EXPECT_EQ(limit.take().left_out, 0u);  // not again with the next window
}

// Both pumps of a run share one limit: together they copy no more than it allows, and
// every line they do not copy is counted.
TEST(EngineLogLimit, ThreadsSharingTheLimitCopyNoMoreThanItAllows) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  EngineLogLimit limit(20, 60s, [] { return Clock::time_point{}; });
  std::atomic<std::size_t> copied = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i)
        if (limit.take().copy) ++copied;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(copied.load(), 20u);
  EXPECT_EQ(limit.take_left_out(), static_cast<std::size_t>(kThreads * kLines) - 20);
}

}  // namespace
}  // namespace tessavo::engine
