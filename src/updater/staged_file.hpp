#pragma once
// The new executable while it arrives: a file in the same folder as the one it replaces,
// so that putting it in place is a single rename. Until then the old file is untouched;
// a staged file that is not installed is removed, and one left behind by an interrupted
// run is removed by the next download.
#include <filesystem>
#include <span>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace tessavo::updater {

class StagedFile {
 public:
  // Creates ".<name>.update-XXXXXX" beside `target`, first removing such files that an
  // earlier, interrupted download left there.
  static Result<StagedFile> create_beside(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();  // removes the file unless it was installed

  const std::filesystem::path& path() const { return path_; }
  Status write(std::span<const char> bytes);

  // Gives the file the old one's permissions (executable), writes it to disk and renames
  // it over the target: the target names either the whole old file or the whole new one.
  Status install();

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path target, platform::Fd fd)
      : path_(std::move(path)), target_(std::move(target)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  std::filesystem::path target_;
  platform::Fd fd_;
  bool installed_ = false;
};

}  // namespace tessavo::updater
