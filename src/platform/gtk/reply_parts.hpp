#pragma once
// Large replies to the page, handed over in parts. WebKit turns a reply into the page's
// string on the main thread in one go, which for tens of megabytes holds the main loop for
// hundreds of milliseconds; in parts of a bounded size, each a call of its own, the loop
// goes on with other work between them. Main thread only.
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
