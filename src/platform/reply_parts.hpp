#pragma once
// Large replies to the page, handed over in parts. WebKit copies a reply body to the page
// as fast as it can read it, ahead of every later reply on the same channel, so a call
// made meanwhile would wait for all of a long one (about a second for 32 MiB); in parts of
// a bounded size, each fetched by a request of its own, other replies go between them.
// What is held is bounded: in time (a reply is dropped a fixed time after it was made,
// however its parts are fetched) and in size (past the bound the oldest replies are
// dropped), and a reply's id cannot be guessed. On the loop's thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "platform/io_loop.hpp"
#include "platform/large_blocks.hpp"

namespace tessavo::platform {

class ReplyParts {
 public:
  // Replies longer than this go in parts of at most this size, each a block the C
  // library maps on its own (platform/large_blocks.hpp), so that a dropped reply's memory
  // goes back to the system at once.
  static constexpr std::size_t kPartBytes = kLargeBlockBytes;

  struct Limits {
    // The most held at once, all replies together; a reply longer than this alone is
    // refused.
    std::size_t held_bytes = 256 << 20;
    // A reply is dropped this long after it was made: the page fetches even the longest
    // in a few seconds, so one still held then was left by a page that went away.
    std::chrono::milliseconds expiry{60'000};
  };

  explicit ReplyParts(IoLoop& loop) : ReplyParts(loop, Limits{}) {}
  ReplyParts(IoLoop& loop, Limits limits) : loop_(loop), limits_(limits) {}
  ReplyParts(const ReplyParts&) = delete;
  ReplyParts& operator=(const ReplyParts&) = delete;
  ~ReplyParts();

  // Keeps `parts` for the page, dropping the oldest replies held when they would not fit
  // beside it; the text the page gets instead, which tells it how to fetch them:
  // {"parts":{"id":"<random hex>","count":M}}. Fails when the reply alone is too long.
  Result<std::string> hold(std::vector<std::string> parts);

  // The next part of reply `id`, or nothing when it is unknown or already fetched whole.
  std::optional<std::string> next(std::string_view id);

  // The bytes of all parts not yet fetched.
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Held {
    std::deque<std::string> parts;
    std::size_t bytes = 0;
    std::uint64_t made = 0;  // order of making, to find the oldest
    IoLoop::Id expiry = 0;
  };
  using Map = std::unordered_map<std::string, Held>;

  void drop(Map::iterator it);
  void drop_oldest();

  IoLoop& loop_;
  Limits limits_;
  std::size_t held_bytes_ = 0;
  std::uint64_t made_ = 0;
  Map held_;
};

}  // namespace tessavo::platform
