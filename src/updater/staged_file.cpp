/*
 * Stages a replacement file beside its target and swaps it in with one rename. create_beside first
 * deletes leftover staged files, then makes a uniquely named one with mkostemp. write appends
 * every byte through the held descriptor. install sets the permissions, flushes the data, closes
 * the descriptor, renames the file over the target and then flushes the folder. The destructor
 * deletes the staged file unless install succeeded or the object was moved from.
 */
#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace tessavo::updater {
namespace {

// For a target "/opt/tessavo/tessavo" the prefix is ".tessavo.update-".
std::string staged_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

void remove_leftovers(const std::filesystem::path& target) {
  const std::string prefix = staged_prefix(target);
  std::error_code error;
  // A listing error ends the loop without a report, so cleanup is best effort.
  for (std::filesystem::directory_iterator it(target.parent_path(), error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The length check matches only names with exactly the six characters that mkostemp puts in
    // place of "XXXXXX".
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

Status sync_folder(const std::filesystem::path& folder) {
  platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

Result<StagedFile> StagedFile::create_beside(const std::filesystem::path& target) {
  remove_leftovers(target);
  std::string name = (target.parent_path() / (staged_prefix(target) + "XXXXXX")).string();
  // mkostemp rewrites the X's inside name, so afterwards name holds the real path of the created
  // file.
  platform::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd)
    return fail(fmt::format("cannot write beside {}: {}", path_text(target), os_error_text(errno)));
  return StagedFile(name, target, std::move(fd));
}

// The moved-from object is marked installed, so its destructor does not delete the file the new
// object now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      fd_(std::move(other.fd_)),
      installed_(std::exchange(other.installed_, true)) {}

StagedFile::~StagedFile() {
  if (installed_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Status StagedFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    // An interrupted write is retried, and a short write loops on the unwritten rest of the span.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(fmt::format("cannot write the update: {}", os_error_text(errno)));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Status StagedFile::install() {
  auto failed = [&](std::string_view step) {
    return fail(fmt::format("cannot install the update ({}): {}", step, os_error_text(errno)));
  };
  struct stat old {};
  // The old file's permission bits are kept; when the target cannot be stat'ed, 0755 is used.
  // Owner read and execute are always added.
  const mode_t mode = ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (::fchmod(fd_.get(), mode | S_IRUSR | S_IXUSR) != 0) return failed("permissions");
  // The data is flushed before the rename, so the target never names a file whose contents are not
  // yet on disk.
  if (::fsync(fd_.get()) != 0) return failed("write to disk");
  // If the rename below fails, installed_ stays false and the destructor deletes the staged file.
  fd_ = platform::Fd();
  if (::rename(path_.c_str(), target_.c_str()) != 0) return failed("rename");
  installed_ = true;
  // The rename itself reaches the disk with the folder; the new file is in place already.
  (void)sync_folder(target_.parent_path());
  return {};
}

}  // namespace tessavo::updater
