#pragma once
// Reading a command's arguments out of the page's call. Each reader returns the value or
// the whole error text the page receives:
// "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A JSON string that must be present.
Result<std::string> text_arg(const platform::CommandCall& call, std::string_view key);

// A JSON string; null or an absent member mean no value.
Result<std::optional<std::string>> optional_text_arg(const platform::CommandCall& call,
                                                     std::string_view key);

// A JSON integer from 0 to the largest unsigned 64-bit value; null or an absent member
// mean no value. Negative numbers and numbers written with a fraction are refused.
Result<std::optional<std::uint64_t>> optional_count_arg(const platform::CommandCall& call,
                                                        std::string_view key);

}  // namespace tessavo::app
