#pragma once
// The argument and environment lists an exec call takes, built before a fork or spawn so the
// child never has to allocate.

#include <string>
#include <utility>
#include <vector>

namespace tessavo::platform {

// The inherited environment with `additions` replacing variables of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions = {});

// Null-terminated pointers into `items`, which must outlive the list.
std::vector<char*> pointer_list(std::vector<std::string>& items);

}  // namespace tessavo::platform
