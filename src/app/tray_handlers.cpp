#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "diagnostics/crash.hpp"
#include "engine/engine_control.hpp"

namespace tessavo::app {

void show_main_window(const platform::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

// The quitting flag goes up before any child is killed, so the watchers stay quiet about
// the deaths they are about to see.
void quit_application(const platform::AppHandle& app) {
  diagnostics::mark_app_quit();
  engine::stop_engine_process(app);
  backend::stop_backend(app);
  app.exit(0);
}

void on_tray_menu_event(const platform::AppHandle& app, const std::string& menu_id) {
  if (menu_id == "show")
    show_main_window(app);
  else if (menu_id == "quit")
    quit_application(app);
}

void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click &&
      event.button == platform::MouseButton::Left && event.state == platform::ButtonState::Up)
    show_main_window(app);
}

}  // namespace tessavo::app
