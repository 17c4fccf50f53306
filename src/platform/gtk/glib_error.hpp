#pragma once
// A GLib error owned by its holder: freed on destruction.
#include <glib.h>

#include <memory>

namespace tessavo::platform::gtk {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace tessavo::platform::gtk
