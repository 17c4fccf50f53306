#pragma once
// One top-level window of the application: a GtkWindow holding the WebKit web view that
// shows an application page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/app_context.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

class AppWindow final : public Window {
 public:
  AppWindow(std::string label, GtkWindow* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status reload() override;

  WebKitWebView* view() const { return view_; }
  void run_script(const std::string& script);

 private:
  std::string label_;
  GtkWindow* window_;  // owned by GTK's top-level list until destroyed
  WebKitWebView* view_;
};

struct WindowParts {
  GtkWindow* window;
  WebKitWebView* view;
};

// Builds a hidden window of `config`'s size, minimum size, title and icon around a new
// web view of `web_context` whose pages use `content`.
WindowParts build_app_window(const app::WindowConfig& config, const RgbaIcon& icon,
                             WebKitWebContext* web_context, WebKitUserContentManager* content,
                             bool controlled_by_automation);

}  // namespace tessavo::platform::gtk
