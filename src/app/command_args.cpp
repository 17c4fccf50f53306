/*
 * Reads typed values out of a page call's JSON arguments and turns each mismatch into the error
 * text the page receives. Every reader first asks member for the key, which treats a call without
 * arguments as having no members and refuses any other non-object payload. The reader then checks
 * the JSON type and returns the value, or builds the reason with invalid_type and describe and
 * wraps it with invalid_args.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessavo::app {

namespace {

using platform::CommandCall;
using platform::Json;

// How the JSON reader names a value it did not expect.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", excerpt(value.dump()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  // Reached by a discarded value, since that case breaks out of the switch instead of returning.
  return "value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The member `key`, nullptr when absent, or the argument error when the call carries no
// argument object at all. A call without arguments (null) has no members.
Result<const Json*> member(const CommandCall& call, std::string_view key) {
  // A null argument value means no members, so a required key is reported as missing rather than
  // as a payload error.
  if (call.args.is_null()) return nullptr;
  // Any other non-object, such as an array or a string, gets the bytes-payload reason for
  // whichever key was asked for.
  if (!call.args.is_object())
    return fail(invalid_args(
        key, call.name,
        fmt::format("command {} expected a value for key {} but the call used a bytes payload",
                    call.name, key)));
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> text_arg(const CommandCall& call, std::string_view key) {
  auto value = member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // An absent key is reported as missing, while a key present with JSON null falls to the type
  // check below and reads "invalid type: null, expected a string".
  if (*value == nullptr)
    return fail(invalid_args(key, call.name,
                             fmt::format("command {} missing required key {}", call.name, key)));
  if (!(*value)->is_string())
    return fail(invalid_args(key, call.name, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_text_arg(const CommandCall& call,
                                                     std::string_view key) {
  auto value = member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Unlike text_arg, an absent key and an explicit JSON null both give an empty optional.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string())
    return fail(invalid_args(key, call.name, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Result<std::optional<std::uint64_t>> optional_count_arg(const CommandCall& call,
                                                        std::string_view key) {
  auto value = member(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const Json* found = *value;
  if (found == nullptr || found->is_null()) return std::optional<std::uint64_t>();
  // Checked before the signed test, so values above the signed 64-bit range come through whole.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    auto number = found->get<std::int64_t>();
    // A negative value such as -3 is refused with "invalid value: integer `-3`, expected a
    // non-negative integer".
    if (number >= 0) return static_cast<std::uint64_t>(number);
    return fail(invalid_args(
        key, call.name,
        fmt::format("invalid value: integer `{}`, expected a non-negative integer", number)));
  }
  // Anything else is refused by type, a float included even when whole: 2.0 gives "invalid type:
  // floating point `2.0`, expected a non-negative integer".
  return fail(invalid_args(key, call.name, invalid_type(*found, "a non-negative integer")));
}

}  // namespace tessavo::app
