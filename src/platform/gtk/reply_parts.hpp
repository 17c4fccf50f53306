#pragma once
// Large replies to the page, handed over in parts. WebKit copies a reply body to the page
// as fast as it can read it, ahead of every later reply on the same channel, so a call
// made meanwhile would wait for all of a long one (about a second for 32 MiB); in parts of
// a bounded size, each fetched by a request of its own, other replies go between them.
// Main thread only.
#include <glib.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessavo::platform::gtk {

class ReplyParts {
 public:
  // Replies longer than this go in parts of at most this size.
  static constexpr std::size_t kPartBytes = 256 * 1024;
  // A reply whose next part the page has not asked for within this time is dropped (the
  // page went away, or was reloaded, in the middle of one).
  static constexpr guint kAbandonedAfterSeconds = 60;

  ReplyParts() = default;
  ReplyParts(const ReplyParts&) = delete;
  ReplyParts& operator=(const ReplyParts&) = delete;
  ~ReplyParts();

  // Keeps `parts` for the page; the text the page gets instead, which tells it how to
  // fetch them: {"parts":{"id":N,"count":M}}.
  std::string hold(std::vector<std::string> parts);

  // The next part of reply `id`, or nothing when it is unknown or already fetched whole.
  std::optional<std::string> next(std::uint64_t id);

 private:
  struct Held {
    std::deque<std::string> parts;
    guint expiry = 0;
  };
  void restart_expiry(std::uint64_t id, Held& held);

  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Held> held_;
};

}  // namespace tessavo::platform::gtk
