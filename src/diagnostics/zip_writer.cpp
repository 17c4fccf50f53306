#include "diagnostics/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"
#include "platform/process.hpp"

namespace tessavo::diagnostics {
namespace {

// MS-DOS date and time fields: 1980-01-01 00:00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Deflate's own default level; libzip's "default" (0) would mean its strongest, 9.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string libzip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A file and how much of it goes into the archive. It is opened only while its entry is
// written and closed right after, so the archive holds one descriptor whatever the number
// of files; the size is the one seen when the entry was added.
struct FileSlice {
  std::filesystem::path path;
  zip_uint64_t size = 0;
  platform::Fd file;
  zip_uint64_t read = 0;
  zip_error_t error;
};

zip_int64_t read_file_slice(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
  auto* slice = static_cast<FileSlice*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      // A file gone or replaced by something else since it was added gives an empty entry:
      // the archive itself must not fail for it.
      slice->file = platform::open_regular_file(slice->path, O_RDONLY);
      slice->read = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      if (!slice->file) return 0;
      const auto wanted = std::min<zip_uint64_t>(length, slice->size - slice->read);
      ssize_t count;
      do {
        count = ::read(slice->file.get(), data, wanted);
      } while (count < 0 && errno == EINTR);
      if (count <= 0) return 0;  // shrunk, or unreadable from here on: the entry ends
      slice->read += static_cast<zip_uint64_t>(count);
      return count;
    }
    case ZIP_SOURCE_CLOSE:
      slice->file = platform::Fd();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = slice->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&slice->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&slice->error);
      delete slice;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Open, read, close, stat, error and free.
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&slice->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

void ZipWriter::Discard::operator()(struct zip* archive) const { zip_discard(archive); }

ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create_new(const std::filesystem::path& folder,
                                        const std::string& stem) {
  // Far more archives than anyone makes in one second; past it the error is reported.
  constexpr int kMaxNamesPerStem = 1000;
  for (int attempt = 1; attempt <= kMaxNamesPerStem; ++attempt) {
    const auto path =
        folder / (attempt == 1 ? stem + ".zip" : stem + "-" + std::to_string(attempt) + ".zip");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail("create zip: " + os_error_text(errno));
    ::close(fd);
    return open_archive(path);
  }
  return fail("create zip: " + os_error_text(EEXIST));
}

Result<ZipWriter> ZipWriter::open_archive(const std::filesystem::path& path) {
  int code = 0;
  struct zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail("create zip: " + libzip_error_text(code));
  return ZipWriter(archive, path);
}

bool ZipWriter::add(const std::string& name, std::string data) {
  const std::string& kept = pending_.emplace_back(std::move(data));
  return add_source(name, zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0));
}

bool ZipWriter::add_file(const std::string& name, const std::filesystem::path& path) {
  struct stat info {};
  if (!platform::open_regular_file(path, O_RDONLY, &info)) return false;
  auto* slice = new FileSlice{path, static_cast<zip_uint64_t>(info.st_size), {}, 0, {}};
  zip_error_init(&slice->error);
  zip_source_t* source = zip_source_function(archive_.get(), read_file_slice, slice);
  if (source == nullptr) {
    zip_error_fini(&slice->error);
    delete slice;
    return false;
  }
  return add_source(name, source);
}

bool ZipWriter::add_source(const std::string& name, zip_source_t* source) {
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  const bool deflated =
      zip_set_file_compression(archive_.get(), entry, ZIP_CM_DEFLATE, kDeflateLevel) == 0;
  const bool dated = zip_file_set_dostime(archive_.get(), entry, kDosTime, kDosDate, 0) == 0;
  return deflated && dated;
}

Status ZipWriter::finish() {
  if (zip_close(archive_.get()) != 0)
    return fail(std::string("finish zip: ") + zip_strerror(archive_.get()));
  archive_.release();  // zip_close freed it
  pending_.clear();
  return {};
}

}  // namespace tessavo::diagnostics
