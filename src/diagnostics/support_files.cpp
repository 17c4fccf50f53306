#include "diagnostics/support_files.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.hpp"

namespace tessavo::diagnostics {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<fs::path> home_base() {
  if (auto home = env_raw("HOME")) return fs::path(*home);
  if (auto profile = env_raw("USERPROFILE")) return fs::path(*profile);
  std::error_code ec;
  auto current = fs::current_path(ec);
  if (ec) return std::nullopt;
  return current;
}

std::optional<fs::path> parent_folder(const std::string& text) {
  const auto end = text.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;
  const auto slash = text.find_last_of('/', end);
  if (slash == std::string::npos) return fs::path();
  const auto parent_end = text.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return fs::path("/");
  return fs::path(text.substr(0, parent_end + 1));
}

fs::path full_path(const fs::path& path) {
  std::error_code ec;
  auto full = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  return ec ? path : full;
}

}  // namespace tessavo::diagnostics
