#pragma once
// A zip archive written entry by entry, every entry with the same options: Deflate at
// its default level (6) and the earliest time the format can hold (1980-01-01 00:00:00),
// so that an archive's bytes depend only on what goes into it. Files are streamed from
// disk when the archive is written, never held whole in memory, and only the one being
// written is open.
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"

struct zip;
struct zip_source;

namespace tessavo::diagnostics {

class ZipWriter {
 public:
  // Creates "<stem>.zip" in `folder` at once, so that an unwritable folder is reported
  // before any work ("create zip: {}"). An existing file is never replaced: the name
  // taken is the first free one of "<stem>.zip", "<stem>-2.zip", "<stem>-3.zip", …
  static Result<ZipWriter> create_new(const std::filesystem::path& folder, const std::string& stem);

  ZipWriter(ZipWriter&&) noexcept = default;
  ZipWriter& operator=(ZipWriter&&) noexcept = default;
  ~ZipWriter();

  // Adds one entry holding `data` after those already added; false when the archive
  // refused it.
  bool add(const std::string& name, std::string data);

  // Adds one entry holding the regular file at `path`: the file must open here (false,
  // and nothing added, when it cannot), and its first `size` bytes, the size it has now,
  // are read when the archive is written. A file that shrinks meanwhile gives what is
  // left, one gone meanwhile an empty entry; a read error ends the entry's data there.
  bool add_file(const std::string& name, const std::filesystem::path& path);

  // Where the archive is written.
  const std::filesystem::path& path() const { return path_; }

  // Writes the archive with its central directory: "finish zip: {}" on failure, leaving
  // the created file as it was.
  Status finish();

 private:
  struct Discard {
    void operator()(struct zip* archive) const;
  };
  ZipWriter(struct zip* archive, std::filesystem::path path)
      : archive_(archive), path_(std::move(path)) {}
  static Result<ZipWriter> open_archive(const std::filesystem::path& path);

  bool add_source(const std::string& name, ::zip_source* source);

  std::unique_ptr<struct zip, Discard> archive_;
  std::filesystem::path path_;
  // Entry data stays here until the archive is written; a deque never moves its elements.
  std::deque<std::string> pending_;
};

}  // namespace tessavo::diagnostics
