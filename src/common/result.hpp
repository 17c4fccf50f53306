#pragma once
// Errors travel as values: an operation returns its value or the error text that a
// command hands to the page unchanged.
#include <expected>
#include <string>
#include <utility>

namespace tessavo {

template <class T>
using Result = std::expected<T, std::string>;

// An operation with no value that may fail with an error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace tessavo
