#pragma once
// Starting this program again: its own file and arguments, and a start of a program that
// waits until this process has ended, so that the new one never meets the old one (its
// session lock, its single-instance name, its children).
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessavo::platform {

// The running program's file, as it was named the first time this was asked (once an
// update has replaced the file, the kernel names the running one as deleted).
Result<std::filesystem::path> own_executable();

// The arguments this process was started with, without the program itself.
std::vector<std::string> own_arguments();

// Starts `program` with `args` and this process's environment once this process has
// ended. A child that holds none of this process's files waits for the end and then
// becomes the program; it is started at once, so an error comes back here.
Status start_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tessavo::platform
