// Long replies held for the page: ids nobody can guess, a bound on what is held, and a
// fixed lifetime however the parts are fetched.
#include "platform/reply_parts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "support/poll_loop.hpp"

namespace tessavo::platform {
namespace {

using namespace std::chrono_literals;

// The id and part count read from the JSON text that hold returns under "parts".
struct Handle {
  std::string id;
  std::size_t count = 0;
};

// A failed hold is reported through EXPECT_TRUE with its error text before the parse is attempted.
Handle handle_of(const Result<std::string>& text) {
  EXPECT_TRUE(text) << text.error();
  const auto parsed = nlohmann::json::parse(*text);
  return {parsed["parts"]["id"].get<std::string>(), parsed["parts"]["count"].get<std::size_t>()};
}

// For example, reply('a', 4, 100) gives four parts of 100 'a' bytes each, 400 bytes in all.
std::vector<std::string> reply(char fill, std::size_t parts, std::size_t part_bytes) {
  return std::vector<std::string>(parts, std::string(part_bytes, fill));
}

TEST(ReplyParts, IdsAreUnrelatedRandomHexAndPartsComeInOrder) {
  testing::PollLoop loop;
  ReplyParts held(loop);
  const Handle first = handle_of(held.hold({"a", "b", "c"}));
  const Handle second = handle_of(held.hold({"d", "e"}));
  for (const auto& id : {first.id, second.id}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(held.next(first.id), "a");
  EXPECT_EQ(held.next(first.id), "b");
  EXPECT_EQ(held.next(first.id), "c");
  EXPECT_EQ(held.next(first.id), std::nullopt);
  EXPECT_EQ(held.next("0"), std::nullopt);
  EXPECT_EQ(held.next(second.id), "d");
  // held_bytes counts only bytes not yet fetched. The first reply was read to its end and is gone,
  // and the second has "e" left, so 1 byte remains.
  EXPECT_EQ(held.held_bytes(), 1u);
}

TEST(ReplyParts, PastTheBoundTheOldestRepliesGo) {
  testing::PollLoop loop;
  // With a 1000-byte bound, three replies of 400 bytes cannot all stay. Holding the newest drops
  // the oldest, even though the middle one has only begun to be read.
  ReplyParts held(loop, {.held_bytes = 1000, .expiry = 60s});
  const Handle oldest = handle_of(held.hold(reply('a', 4, 100)));
  const Handle middle = handle_of(held.hold(reply('b', 4, 100)));
  ASSERT_EQ(held.next(middle.id), std::string(100, 'b'));  // begun, still held
  const Handle newest = handle_of(held.hold(reply('c', 4, 100)));
  EXPECT_LE(held.held_bytes(), 1000u);
  EXPECT_EQ(held.next(oldest.id), std::nullopt);
  EXPECT_EQ(held.next(middle.id), std::string(100, 'b'));
  EXPECT_EQ(held.next(newest.id), std::string(100, 'c'));

  // One that could never fit is refused, and nothing held is dropped for it.
  const auto too_long = held.hold(reply('d', 11, 100));
  // Eleven parts of 100 bytes make 1100 bytes, more than the whole bound, so hold refuses the
  // reply before dropping anything.
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "the reply is too long for the page: 1 MiB, the most is 0 MiB");
  EXPECT_EQ(held.next(newest.id), std::string(100, 'c'));
}

TEST(ReplyParts, AReplyEndsAFixedTimeAfterItWasMadeHoweverItIsRead) {
  testing::PollLoop loop;
  // Parts are fetched every 20 ms for 250 ms. The reply must still vanish within 1 s of the 300 ms
  // expiry, counted from when it was made rather than from the last read.
  ReplyParts held(loop, {.held_bytes = 1 << 20, .expiry = 300ms});
  const auto made = std::chrono::steady_clock::now();
  const Handle slow = handle_of(held.hold(reply('a', 100, 10)));
  // A slow reader fetching a part now and then does not keep it alive.
  while (std::chrono::steady_clock::now() - made < 250ms) {
    ASSERT_TRUE(held.next(slow.id));
    loop.run_until([] { return false; }, 20ms);
  }
  EXPECT_TRUE(loop.run_until([&] { return held.held_bytes() == 0; }, 1s));
  EXPECT_EQ(held.next(slow.id), std::nullopt);
  // No timer is left on the loop once the expired reply is gone.
  EXPECT_EQ(loop.pending(), 0u);
}

TEST(ReplyParts, LetsGoOfItsTimersWhenFetchedWholeOrDestroyed) {
  testing::PollLoop loop;
  {
    ReplyParts held(loop);
    const Handle fetched = handle_of(held.hold({"a"}));
    handle_of(held.hold({"b"}));
    ASSERT_EQ(held.next(fetched.id), "a");
    // The reply read to its end has already released its timer. The one still held releases its
    // timer when held is destroyed at the end of the block.
    EXPECT_EQ(loop.pending(), 1u);
  }
  EXPECT_EQ(loop.pending(), 0u);
}

}  // namespace
}  // namespace tessavo::platform
