// libcurl is loaded the first time the updater makes a transfer, not when the program
// starts: it brings a TLS stack of its own (OpenSSL, GnuTLS for RTMP, Kerberos, LDAP, SSH)
// that only an update check needs, and whose loading would cost every start time and
// memory. The functions below are the ones https_client.cpp calls, with libcurl's own
// signatures; each forwards to the library, loaded once. They are hidden, so nothing
// outside the program can bind to them.
#include <cstdarg>
#include <type_traits>

#define CURL_DISABLE_TYPECHECK  // the definitions below must not meet the checking macros
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "platform/on_demand_library.hpp"

namespace {

struct Libcurl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;

  bool complete() const {
    return global_init && easy_init && easy_setopt && easy_perform && easy_getinfo &&
           easy_cleanup && easy_strerror;
  }
};

template <typename Function>
void bind(const tessavo::platform::OnDemandLibrary& library, const char* name, Function& slot) {
  slot = library.function<std::remove_pointer_t<Function>>(name);
}

// Null when the library (Debian's libcurl4) is missing or lacks a function: every call
// then fails as libcurl itself fails when it cannot start.
const Libcurl* libcurl() {
  static const Libcurl* loaded = []() -> const Libcurl* {
    static const tessavo::platform::OnDemandLibrary library("libcurl.so.4");
    static Libcurl functions;
    bind(library, "curl_global_init", functions.global_init);
    bind(library, "curl_easy_init", functions.easy_init);
    bind(library, "curl_easy_setopt", functions.easy_setopt);
    bind(library, "curl_easy_perform", functions.easy_perform);
    bind(library, "curl_easy_getinfo", functions.easy_getinfo);
    bind(library, "curl_easy_cleanup", functions.easy_cleanup);
    bind(library, "curl_easy_strerror", functions.easy_strerror);
    return functions.complete() ? &functions : nullptr;
  }();
  return loaded;
}

}  // namespace

CURLcode curl_global_init(long flags) {
  const Libcurl* curl = libcurl();
  return curl ? curl->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Libcurl* curl = libcurl();
  return curl ? curl->easy_init() : nullptr;
}

// The option's number tells the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Libcurl* curl = libcurl();
  if (!curl) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    result = curl->easy_setopt(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB)
    result = curl->easy_setopt(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    result = curl->easy_setopt(handle, option, va_arg(args, void (*)()));
  else
    result = curl->easy_setopt(handle, option, va_arg(args, curl_off_t));
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Libcurl* curl = libcurl();
  return curl ? curl->easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Libcurl* curl = libcurl();
  if (!curl) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode result = curl->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Libcurl* curl = libcurl()) curl->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl* curl = libcurl();
  return curl ? curl->easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}
