#pragma once
// The files of config/, compiled into the executable and read by file name
// ("tessavo.conf.json"). Nothing is read from disk at run time.
#include <string_view>
#include <vector>

namespace tessavo::app {

struct ConfigFile {
  std::string_view name;
  std::string_view text;
};

// Every embedded file, ordered by name (generated at build time).
const std::vector<ConfigFile>& config_files();

// The text of config/<name>; a name that was not compiled in is a programming error
// (panic).
std::string_view config_file(std::string_view name);

}  // namespace tessavo::app
