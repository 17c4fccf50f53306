// libzip is loaded the first time a diagnostics bundle is written, not when the program
// starts: it brings OpenSSL's libcrypto with it (for encrypted archives, which the bundle
// never uses), whose loading cost every start memory. The functions below are the ones
// zip_writer.cpp calls, with libzip's own signatures; each forwards to the library. They
// are hidden, so nothing outside the program can bind to them.
#pragma GCC visibility push(hidden)
#include <zip.h>
#pragma GCC visibility pop

#include "platform/on_demand_library.hpp"

namespace {

constexpr const char* kMissingText = "libzip (libzip.so.4) could not be loaded";

const tessavo::platform::OnDemandLibrary& libzip() {
  static const tessavo::platform::OnDemandLibrary library("libzip.so.4");
  return library;
}

// libzip's own function `name`, or null when the library (Debian's libzip4) is missing.
template <typename Function>
Function* real(const char* name) {
  return libzip().function<Function>(name);
}

}  // namespace

// Without the library no archive opens, and the error texts say why.
zip_t* zip_open(const char* path, int flags, int* error) {
  static auto* const forward = real<decltype(zip_open)>("zip_open");
  if (forward) return forward(path, flags, error);
  if (error) *error = ZIP_ER_INTERNAL;
  return nullptr;
}

const char* zip_strerror(zip_t* archive) {
  static auto* const forward = real<decltype(zip_strerror)>("zip_strerror");
  return forward ? forward(archive) : kMissingText;
}

void zip_error_init(zip_error_t* error) {
  static auto* const forward = real<decltype(zip_error_init)>("zip_error_init");
  if (forward) return forward(error);
  *error = zip_error_t{};
}

void zip_error_init_with_code(zip_error_t* error, int code) {
  static auto* const forward = real<decltype(zip_error_init_with_code)>("zip_error_init_with_code");
  if (forward) return forward(error, code);
  *error = zip_error_t{};
  error->zip_err = code;
}

void zip_error_fini(zip_error_t* error) {
  static auto* const forward = real<decltype(zip_error_fini)>("zip_error_fini");
  if (forward) forward(error);
}

void zip_error_set(zip_error_t* error, int code, int system_code) {
  static auto* const forward = real<decltype(zip_error_set)>("zip_error_set");
  if (forward) return forward(error, code, system_code);
  if (error) {
    error->zip_err = code;
    error->sys_err = system_code;
  }
}

const char* zip_error_strerror(zip_error_t* error) {
  static auto* const forward = real<decltype(zip_error_strerror)>("zip_error_strerror");
  return forward ? forward(error) : kMissingText;
}

// The functions below run only on an archive that zip_open gave, so the library is there.

int zip_close(zip_t* archive) {
  static auto* const forward = real<decltype(zip_close)>("zip_close");
  return forward(archive);
}

void zip_discard(zip_t* archive) {
  static auto* const forward = real<decltype(zip_discard)>("zip_discard");
  forward(archive);
}

zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
  static auto* const forward = real<decltype(zip_error_to_data)>("zip_error_to_data");
  return forward(error, data, length);
}

zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source,
                         zip_flags_t flags) {
  static auto* const forward = real<decltype(zip_file_add)>("zip_file_add");
  return forward(archive, name, source, flags);
}

int zip_file_set_dostime(zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date,
                         zip_flags_t flags) {
  static auto* const forward = real<decltype(zip_file_set_dostime)>("zip_file_set_dostime");
  return forward(archive, index, time, date, flags);
}

int zip_set_file_compression(zip_t* archive, zip_uint64_t index, zip_int32_t method,
                             zip_uint32_t level) {
  static auto* const forward = real<decltype(zip_set_file_compression)>("zip_set_file_compression");
  return forward(archive, index, method, level);
}

zip_source_t* zip_source_buffer(zip_t* archive, const void* data, zip_uint64_t length,
                                int free_when_done) {
  static auto* const forward = real<decltype(zip_source_buffer)>("zip_source_buffer");
  return forward(archive, data, length, free_when_done);
}

void zip_source_free(zip_source_t* source) {
  static auto* const forward = real<decltype(zip_source_free)>("zip_source_free");
  forward(source);
}

zip_source_t* zip_source_function(zip_t* archive, zip_source_callback callback, void* state) {
  static auto* const forward = real<decltype(zip_source_function)>("zip_source_function");
  return forward(archive, callback, state);
}

void zip_stat_init(zip_stat_t* stat) {
  static auto* const forward = real<decltype(zip_stat_init)>("zip_stat_init");
  forward(stat);
}
