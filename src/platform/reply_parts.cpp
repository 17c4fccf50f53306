/*
 * Keeps long replies split into parts under random ids and gives the page a small JSON handle with
 * the id and part count. next() hands the parts out in order. Each held reply has a timer on the
 * loop that drops it when it expires. The total held stays within limits_.held_bytes, because the
 * oldest replies are evicted first.
 */
#include "platform/reply_parts.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/random_token.hpp"

namespace tessavo::platform {

namespace {

// 128 random bits: no caller can reach a reply it was not given.
constexpr std::size_t kIdBytes = 16;

// Rounds up to whole MiB: 1 byte gives 1, and 1 MiB plus 1 byte gives 2.
std::size_t whole_mib(std::size_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

}  // namespace

ReplyParts::~ReplyParts() {
  // Pending timers capture this object, so they are cancelled before it goes.
  for (auto& [id, held] : held_) loop_.cancel(held.expiry);
}

Result<std::string> ReplyParts::hold(std::vector<std::string> parts) {
  std::size_t bytes = 0;
  for (const auto& part : parts) bytes += part.size();
  if (bytes > limits_.held_bytes)
    return fail(fmt::format("the reply is too long for the page: {} MiB, the most is {} MiB",
                            whole_mib(bytes), limits_.held_bytes >> 20));
  while (held_bytes_ + bytes > limits_.held_bytes) drop_oldest();

  std::string id = random_hex(kIdBytes);
  Held& held = held_[id];
  const std::size_t count = parts.size();
  held.parts.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  held.bytes = bytes;
  held.made = ++made_;
  held_bytes_ += bytes;
  held.expiry = loop_.after(limits_.expiry, [this, id] {
    if (auto it = held_.find(id); it != held_.end()) {
      // Zeroed so that drop does not cancel a timer that has already fired.
      it->second.expiry = 0;  // this timer has ended by firing
      drop(it);
    }
  });
  return fmt::format(R"({{"parts":{{"id":"{}","count":{}}}}})", id, count);
}

std::optional<std::string> ReplyParts::next(std::string_view id) {
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  Held& held = it->second;
  std::string part = std::move(held.parts.front());
  held.parts.pop_front();
  held.bytes -= part.size();
  held_bytes_ -= part.size();
  // The entry goes with its last part: a fifth call for a four-part id finds nothing.
  if (held.parts.empty()) drop(it);
  return part;
}

void ReplyParts::drop(Map::iterator it) {
  if (it->second.expiry) loop_.cancel(it->second.expiry);
  held_bytes_ -= it->second.bytes;
  held_.erase(it);
}

void ReplyParts::drop_oldest() {
  auto oldest = held_.begin();
  for (auto it = held_.begin(); it != held_.end(); ++it)
    if (it->second.made < oldest->second.made) oldest = it;
  drop(oldest);
}

}  // namespace tessavo::platform
