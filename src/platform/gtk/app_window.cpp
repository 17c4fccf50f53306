/*
 * Wraps one GTK top-level window and its WebKit view, and builds that pair from a window
 * configuration. Each of show, hide and set_focus first checks that the GtkWindow still exists and
 * returns a failed Status if it does not. run_script does nothing once the view is gone.
 * build_app_window creates the view with machine-dependent settings and sizes, titles and gives an
 * icon to the window that holds it. It returns the pair without showing either.
 */
#include "platform/gtk/app_window.hpp"

#include <cmath>

#include "platform/gpu.hpp"

namespace tessavo::platform::gtk {

namespace {

// Checks the instance type, so a call on a window that has already been destroyed returns the
// failure text instead of reaching GTK; an empty Status means success.
Status require_alive(GtkWindow* window) {
  if (!GTK_IS_WINDOW(window)) return fail("the window no longer exists");
  return {};
}

// Composited drawing pays off with a graphics device that renders in hardware; where
// OpenGL runs on the CPU it compiles dozens of shaders before the first frame and redraws
// through them after, so the page is drawn directly instead.
WebKitSettings* settings_for_this_machine() {
  WebKitSettings* settings = webkit_settings_new();
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

// Returns null for an incomplete icon, so the caller keeps the default icon. Pixels are 8-bit RGBA
// with alpha, so a row is width times 4 bytes; a 32-pixel-wide icon has 128-byte rows.
GdkPixbuf* pixbuf_of(const RgbaIcon& icon) {
  if (!icon.is_complete()) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  // The pixbuf keeps its own reference to the bytes, so the local one is dropped here.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Status AppWindow::show() {
  if (auto alive = require_alive(window_); !alive) return alive;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status AppWindow::hide() {
  if (auto alive = require_alive(window_); !alive) return alive;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status AppWindow::set_focus() {
  if (auto alive = require_alive(window_); !alive) return alive;
  gtk_window_present(window_);
  return {};
}

// Fire and forget: no callback is given, so the script's result and any error are discarded; -1
// marks the script as a NUL-terminated string.
void AppWindow::run_script(const std::string& script) {
  if (!WEBKIT_IS_WEB_VIEW(view_)) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

WindowParts build_app_window(const app::WindowConfig& config, const RgbaIcon& icon,
                             WebKitWebContext* web_context, WebKitUserContentManager* content,
                             bool controlled_by_automation) {
  WebKitSettings* settings = settings_for_this_machine();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", controlled_by_automation, nullptr));
  g_object_unref(settings);  // the view holds it
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  // Configured sizes are rounded to the nearest pixel, so a width of 799.6 becomes 800.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(config.min_width));
  hints.min_height = static_cast<int>(std::lround(config.min_height));
  // Only the minimum-size fields are applied; the other hint fields stay zero and are ignored
  // under GDK_HINT_MIN_SIZE.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* pixbuf = pixbuf_of(icon)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return {window, view};
}

}  // namespace tessavo::platform::gtk
