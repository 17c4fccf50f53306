/*
 * Checks one request on the command path and builds its refusal texts. is_own_document_call takes
 * the sender from Origin, or from Referer when Origin is absent, and requires it to equal the
 * application origin, a JSON content type and this run's key. parse_call_body checks nesting on
 * the raw text first, then parses with a callback that keeps one set of member names per open
 * object and discards the whole value on any repeat.
 */
#include "platform/command_request.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "common/json_nesting.hpp"
#include "common/random_token.hpp"
#include "common/text.hpp"

namespace tessavo::platform {
namespace {

// Compares every byte whatever the first difference, so the time taken tells nothing of
// how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
  // Only a length mismatch ends early; equal-length keys are always compared to the last byte.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// "application/json", whatever its parameters and letter case.
bool is_json_media_type(std::string_view content_type) {
  // Example: " Application/JSON ; charset=utf-8" keeps " Application/JSON ", trims to
  // "Application/JSON" and lowers to a match; with no ';', find gives npos and the whole text is
  // kept.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return ascii_lower(type) == "application/json";
}

// "scheme://host[:port]" of an absolute URL; empty for one without an authority
// ("about:blank").
std::string_view origin_of(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  return url.substr(0, url.find_first_of("/?#", authority + 3));
}

}  // namespace

const std::string& command_call_key() {
  // A function-local static is made once, on first call, so every caller in one run gets the same
  // key.
  static const std::string key = random_hex(32);
  return key;
}

bool is_own_document_call(const CallRequestHeaders& headers, std::string_view app_origin) {
  const std::string_view sender =
      headers.origin ? *headers.origin : origin_of(headers.referer.value_or(""));
  return sender == app_origin && headers.content_type &&
         is_json_media_type(*headers.content_type) && headers.key &&
         same_secret(*headers.key, command_call_key());
}

Json parse_call_body(std::string_view text) {
  // A too-deep body is discarded here, before the parser ever sees it.
  if (!json_nesting_within_limit(text)) return Json(Json::value_t::discarded);
  // The member names of each object still open, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool repeated = false;
  Json parsed = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& value) {
        switch (event) {
          case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
          case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
          case Json::parse_event_t::key:
            // The key event's value is the member name; a failed insert into the innermost set
            // means a repeat. Example: {"a":1,"a":2} is discarded, while {"a":{"a":1}} is kept,
            // since each object has its own set.
            if (!open_objects.back().insert(value.get_ref<const std::string&>()).second)
              repeated = true;
            break;
          default:
            break;
        }
        // Returning true keeps every value: the callback only watches.
        return true;
      },
      /*allow_exceptions=*/false);
  // With exceptions off, text that is not JSON already comes back discarded from parse.
  if (repeated) return Json(Json::value_t::discarded);
  return parsed;
}

std::string too_long_call_refusal() {
  // 32 << 20 shifted back by 20 gives 32, so the text reads "32 MiB".
  return fmt::format("the call is too long: the shell takes calls of up to {} MiB",
                     kMaxCallBodyBytes >> 20);
}

std::string foreign_caller_refusal() {
  return "calls are not allowed for a page outside the application's own assets";
}

}  // namespace tessavo::platform
