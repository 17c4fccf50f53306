#include "app/handlers.hpp"

namespace tessavo::app {

void on_window_event(const platform::AppHandle&, platform::Window& window,
                     const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::CloseRequested) {
    event.prevent_close();
    (void)window.hide();
  }
}

}  // namespace tessavo::app
