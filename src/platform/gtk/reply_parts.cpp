/*
 * Keeps the parts of long replies in a map keyed by id until the page fetches them one at a time.
 * Each hold or fetch restarts a timer that drops a reply the page stopped fetching, and
 * destruction cancels every timer still pending.
 */
#include "platform/gtk/reply_parts.hpp"

#include <fmt/format.h>

#include <utility>

namespace tessavo::platform::gtk {

namespace {

// Handed to the timer so its callback knows which object and which entry to drop. The timer's
// destroy notify frees it whether the timer fires or is removed.
struct Expiry {
  ReplyParts* parts;
  std::uint64_t id;
};

}  // namespace

ReplyParts::~ReplyParts() {
  for (auto& [id, held] : held_)
    if (held.expiry) g_source_remove(held.expiry);
}

std::string ReplyParts::hold(std::vector<std::string> parts) {
  // Ids start at 1 and only grow, so a dropped reply's id is not handed out again.
  const std::uint64_t id = next_id_++;
  Held& held = held_[id];
  const std::size_t count = parts.size();
  held.parts.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  restart_expiry(id, held);
  // With id 3 and five parts this yields {"parts":{"id":3,"count":5}}. The doubled braces are
  // fmt's escape for a literal brace.
  return fmt::format(R"({{"parts":{{"id":{},"count":{}}}}})", id, count);
}

std::optional<std::string> ReplyParts::next(std::uint64_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  std::string part = std::move(it->second.parts.front());
  it->second.parts.pop_front();
  // Once the last part is out, the entry and its timer go, so a later next for the same id yields
  // nothing.
  if (it->second.parts.empty()) {
    g_source_remove(it->second.expiry);
    held_.erase(it);
  } else {
    restart_expiry(id, it->second);
  }
  return part;
}

void ReplyParts::restart_expiry(std::uint64_t id, Held& held) {
  // The old timer is removed first, so each reply has at most one timer pending. Each timer holds
  // `this`, which is why the destructor removes them all.
  if (held.expiry) g_source_remove(held.expiry);
  held.expiry = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kAbandonedAfterSeconds,
      [](gpointer data) -> gboolean {
        auto* expiry = static_cast<Expiry*>(data);
        expiry->parts->held_.erase(expiry->id);
        return G_SOURCE_REMOVE;
      },
      new Expiry{this, id}, [](gpointer data) { delete static_cast<Expiry*>(data); });
}

}  // namespace tessavo::platform::gtk
