#pragma once
// A shared library opened the first time one of its functions is needed rather than when
// the program starts, for libraries that only a rarely used feature calls: whatever they
// bring in (a TLS stack, say) then costs start-up time and memory only when that feature
// runs. The library's symbols stay local to it, so nothing else binds to them by chance.
#include <dlfcn.h>

namespace tessavo::platform {

class OnDemandLibrary {
 public:
  // Opens `soname` now; a missing library leaves every function() null.
  explicit OnDemandLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;
  // Kept open for the life of the program: its functions may be called until the end.

  // The library's function `name` with the type `Function`, or null.
  template <typename Function>
  Function* function(const char* name) const {
    return handle_ ? reinterpret_cast<Function*>(dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

}  // namespace tessavo::platform
