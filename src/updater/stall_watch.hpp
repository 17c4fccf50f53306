#pragma once
// When a transfer counts as stalled. A server that sends a little now and then keeps a
// connection alive for as long as it likes; the updater has one install slot, so a
// transfer that gets too few bytes within any whole window is given up instead.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace tessavo::updater {

// The floor and the window; the defaults are the updater's: fewer than 60 KiB in any
// minute is a stall.
struct StallRule {
  std::uint64_t floor_bytes_per_second = 1024;
  std::chrono::seconds window{60};
};

// Why a transfer under `rule` was given up, as its error says it.
std::string stall_text(const StallRule& rule);

// Follows one transfer. Once it has run a whole window, it is stalled as soon as fewer than
// `floor_bytes_per_second` times the window's seconds arrived within the window just past
// (a sliding one: a burst keeps it alive for one window only, however large it was).
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(StallRule rule, Clock::time_point start);

  const StallRule& rule() const { return rule_; }

  // Whether the transfer, with `received` bytes so far, is stalled at `now`. The count may
  // start again from 0 (a redirect's next request); what came before still counts.
  bool stalled(std::uint64_t received, Clock::time_point now);

 private:
  // The bytes seen over all requests at one moment.
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;
  };

  StallRule rule_;
  Clock::time_point start_;
  std::uint64_t total_ = 0;  // every byte seen, over all requests
  std::uint64_t last_ = 0;   // the count last reported
  // Oldest first: the newest mark at or before the window's start, then at most one a
  // step within the window, so a fast transfer's many reports take no more room.
  std::deque<Mark> marks_;
};

}  // namespace tessavo::updater
