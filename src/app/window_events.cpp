#include "app/handlers.hpp"
#include "app/page_crashes.hpp"
#include "backend/backend_state.hpp"
#include "diagnostics/crash.hpp"
#include "engine/engine_control.hpp"

namespace tessavo::app {

void on_window_event(const platform::AppHandle& app, platform::Window& window,
                     const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
      // The application lives on in the tray; only "Quit" ends it. Without a tray host
      // nothing could bring the window back, so closing it quits.
      if (event.prevent_close) event.prevent_close();
      (void)window.hide();
      if (!app.shell().tray_host_present()) quit_application(app);
      break;
    case platform::WindowEventKind::Destroyed:
      diagnostics::mark_app_quit();
      engine::stop_engine_process(app);
      backend::stop_backend(app);
      break;
    case platform::WindowEventKind::PageTerminated:
      on_page_terminated(app, window, event.reason);
      break;
  }
}

}  // namespace tessavo::app
