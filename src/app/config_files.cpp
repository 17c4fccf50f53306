/*
 * Looks up an embedded configuration file's text by exact name, scanning the whole list, and
 * panics when the name is absent.
 */
#include "app/config_files.hpp"

#include <algorithm>
#include <string>

#include "common/panic.hpp"

namespace tessavo::app {

std::string_view config_file(std::string_view name) {
  const auto& files = config_files();
  auto it = std::ranges::find(files, name, &ConfigFile::name);
  if (it == files.end())
    panic("no configuration file named " + std::string(name) + " was compiled in");
  return it->text;
}

}  // namespace tessavo::app
