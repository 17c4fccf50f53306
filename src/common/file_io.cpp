#include "common/file_io.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tessavo {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A read that fails part-way leaves what was read so far; it never throws.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t most) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char piece[64 * 1024];
  // Read in pieces up to one byte past the bound, which tells a file that is too long
  // however it grows meanwhile.
  while (in && bytes.size() <= most) {
    in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, most + 1 - bytes.size())));
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || bytes.size() > most) return std::nullopt;
  return bytes;
}

std::vector<std::string> collect_folder_names(const std::function<FolderEntry()>& next) {
  constexpr int kUnreadableInARow = 16;
  std::vector<std::string> names;
  int unreadable = 0;
  for (;;) {
    FolderEntry entry = next();
    if (entry.kind == FolderEntry::Kind::End) break;
    if (entry.kind == FolderEntry::Kind::Unreadable) {
      if (++unreadable == kUnreadableInARow) break;
      continue;
    }
    unreadable = 0;
    if (entry.name != "." && entry.name != "..") names.push_back(std::move(entry.name));
  }
  return names;
}

std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return std::nullopt;
  const auto names = collect_folder_names([stream] {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry != nullptr) return FolderEntry{FolderEntry::Kind::Name, entry->d_name};
    return FolderEntry{errno == 0 ? FolderEntry::Kind::End : FolderEntry::Kind::Unreadable, {}};
  });
  ::closedir(stream);
  std::vector<std::filesystem::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(folder / name);
  return paths;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tessavo
