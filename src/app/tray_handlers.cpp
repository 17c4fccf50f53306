#include "app/handlers.hpp"

namespace tessavo::app {

void on_tray_menu_event(const platform::AppHandle& app, const std::string& menu_id) {
  if (menu_id == "quit") app.exit(0);
}

void on_tray_icon_event(const platform::AppHandle&, const platform::TrayIconEvent&) {}

}  // namespace tessavo::app
