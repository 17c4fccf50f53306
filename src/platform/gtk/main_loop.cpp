#include "platform/gtk/main_loop.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/panic.hpp"

namespace tessavo::platform::gtk {

void run_guarded(const std::function<void()>& body) {
  if (!catch_panic(body)) {
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

void post_to_main_loop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
        run_guarded(*owned);
        return G_SOURCE_REMOVE;
      },
      heap, nullptr);
}

}  // namespace tessavo::platform::gtk
