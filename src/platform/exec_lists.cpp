/*
 * Builds exec lists in the parent: child_environment copies environ, leaving out each variable an
 * addition names and appending the additions; pointer_list points into those strings.
 */
#include "platform/exec_lists.hpp"

#include <string_view>

extern char** environ;

namespace tessavo::platform {

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names are compared whole; an entry without '=' counts its whole text as the name.
    for (const auto& [key, value] : additions) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : additions) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointer_list(std::vector<std::string>& items) {
  std::vector<char*> out;
  // One slot more for the null end exec needs.
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace tessavo::platform
