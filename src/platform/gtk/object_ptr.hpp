#pragma once
// A GObject held by its owner: its reference is dropped with the holder.
#include <glib-object.h>

#include <memory>

namespace tessavo::platform::gtk {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

}  // namespace tessavo::platform::gtk
