/*
 * Makes a path absolute against the current directory, returning it unchanged when resolution
 * reports an error.
 */
#include "diagnostics/support_files.hpp"

#include <system_error>

namespace tessavo::diagnostics {

namespace fs = std::filesystem;

fs::path full_path(const fs::path& path) {
  std::error_code ec;
  auto full = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  return ec ? path : full;
}

}  // namespace tessavo::diagnostics
