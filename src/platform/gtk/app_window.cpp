#include "platform/gtk/app_window.hpp"

#include <cmath>

namespace tessavo::platform::gtk {

namespace {

Status require_alive(GtkWindow* window) {
  if (!GTK_IS_WINDOW(window)) return fail("the window no longer exists");
  return {};
}

GdkPixbuf* pixbuf_of(const RgbaIcon& icon) {
  if (!icon.is_complete()) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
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

Status AppWindow::reload() {
  if (!WEBKIT_IS_WEB_VIEW(view_)) return fail("the window no longer exists");
  webkit_web_view_reload(view_);
  return {};
}

void AppWindow::run_script(const std::string& script) {
  if (!WEBKIT_IS_WEB_VIEW(view_)) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

WindowParts build_app_window(const app::WindowConfig& config, const RgbaIcon& icon,
                             WebKitWebContext* web_context, WebKitUserContentManager* content,
                             bool controlled_by_automation) {
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                   content, "is-controlled-by-automation", controlled_by_automation, nullptr));
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(config.min_width));
  hints.min_height = static_cast<int>(std::lround(config.min_height));
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* pixbuf = pixbuf_of(icon)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return {window, view};
}

}  // namespace tessavo::platform::gtk
