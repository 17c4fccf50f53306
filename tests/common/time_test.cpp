// Error texts name lengths of time the way a person says them.
#include "common/time.hpp"

#include <gtest/gtest.h>

namespace tessavo {
namespace {

TEST(DurationText, SaysWholeMinutesInMinutesAndCountsRight) {
  struct Case {
    long seconds;
    const char* text;
  };
  for (const auto& c : {Case{0, "0 seconds"}, Case{1, "1 second"}, Case{59, "59 seconds"},
                        Case{60, "1 minute"}, Case{90, "90 seconds"}, Case{1800, "30 minutes"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(duration_text(std::chrono::seconds(c.seconds)), c.text);
  }
}

}  // namespace
}  // namespace tessavo
