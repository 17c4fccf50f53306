#include "diagnostics/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace tessavo::diagnostics {
namespace {

// MS-DOS date and time fields: 1980-01-01 00:00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

std::string libzip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

void ZipWriter::Discard::operator()(struct zip* archive) const { zip_discard(archive); }

ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create zip: " + os_error_text(errno));
  ::close(fd);
  int code = 0;
  struct zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail("create zip: " + libzip_error_text(code));
  return ZipWriter(archive);
}

bool ZipWriter::add(const std::string& name, std::string data) {
  const std::string& kept = pending_.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // Level 0 asks for the compressor's default level.
  const bool deflated = zip_set_file_compression(archive_.get(), entry, ZIP_CM_DEFLATE, 0) == 0;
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
