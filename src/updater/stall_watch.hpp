#pragma once
// When a transfer counts as stalled. A server that sends a byte now and then keeps a
// connection alive for as long as it likes; the updater has one install slot, so a
// transfer that stays under a small floor for a whole window is given up instead.
#include <chrono>
#include <cstdint>
#include <string>

namespace tessavo::updater {

// The floor and the window; the defaults are the updater's.
struct StallRule {
  std::uint64_t floor_bytes_per_second = 1024;
  std::chrono::seconds window{60};
};

// Why a transfer under `rule` was given up, as its error says it.
std::string stall_text(const StallRule& rule);

// Follows one transfer: it is stalled once a whole window has passed since it last had
// `floor_bytes_per_second` times the window's seconds more bytes than before.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(StallRule rule, Clock::time_point start);

  const StallRule& rule() const { return rule_; }

  // Whether the transfer, with `received` bytes so far, is stalled at `now`. The count may
  // start again from 0 (a redirect's next request); what came before still counts.
  bool stalled(std::uint64_t received, Clock::time_point now);

 private:
  StallRule rule_;
  std::uint64_t total_ = 0;     // every byte seen, over all requests
  std::uint64_t last_ = 0;      // the count last reported
  std::uint64_t progress_ = 0;  // `total_` when the transfer last kept up
  Clock::time_point kept_up_at_;
};

}  // namespace tessavo::updater
