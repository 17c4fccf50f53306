#pragma once
// The window shell as the rest of the program sees it: windows, events to the page, the
// main loop, the tray, the message box and the system opener. The GTK/WebKitGTK
// implementation lives in platform/gtk; tests use fakes. Nothing outside platform/gtk
// includes a GTK or WebKit header.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/io_loop.hpp"

namespace tessavo::platform {

using Json = nlohmann::ordered_json;

// Answers one command call of the page. Exactly one of resolve/reject takes effect;
// both may be called from any thread (the reply reaches the page through the main loop).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};

// One call of the page: `window.__TESSAVO__.invoke(name, args)`.
struct CommandCall {
  std::string name;
  Json args;                     // the page's argument object as sent
  std::string window_label;      // the calling window
  bool from_app_assets = false;  // the calling page was served from the embedded assets
  std::shared_ptr<Responder> responder;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  // Loads the window's page again (in a new web process when the old one has ended).
  virtual Status reload() = 0;
};

// PageTerminated: the process that ran the window's page ended under it; the window
// still shows the page's last frame but nothing in it answers any more.
enum class WindowEventKind { CloseRequested, Destroyed, PageTerminated };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: keeps the window open. Empty for other kinds.
  std::function<void()> prevent_close;
  // For PageTerminated: why the page's process ended ("crashed",
  // "exceeded_memory_limit" or "terminated_by_api"). Empty for other kinds.
  std::string reason;
};

// Ready: the loop's first event has been handled. Reopen: another launch of the
// application asked for its window. TerminationRequested: the process was asked to end
// (SIGTERM, SIGINT, SIGHUP). ExitRequested, then Exit: the loop is ending.
enum class RunEvent { Ready, Reopen, TerminationRequested, ExitRequested, Exit };

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

// 32 x 32 RGBA, rows top to bottom.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  // At least one pixel, and exactly `width` x `height` of them in `rgba`.
  bool is_complete() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
};

struct TraySpec {
  std::vector<TrayMenuItem> menu;
  std::optional<RgbaIcon> icon;
  bool menu_on_left_click = false;
  std::function<void(const std::string& menu_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Main thread only.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Any thread: pushes `event` with `payload` to every window's page listeners.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Any thread: runs `task` on the main loop.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Main thread only: the main loop's descriptor watches and timers, for I/O that must
  // not block the loop (the request forwarder's sockets).
  virtual IoLoop& io_loop() = 0;

  // Any thread: ends the event loop with `code` (Exit is delivered first).
  virtual void exit(int code) = 0;

  // The per-user application data folder (see platform/os_paths.hpp for the mapping).
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // Where bundled resources live (the executable's folder on Linux).
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // Main thread: registers the tray icon for the life of the application.
  virtual Status create_tray(TraySpec tray_spec) = 0;
  // Main thread: whether a tray host (a StatusNotifierWatcher) can show the icon now.
  virtual bool tray_host_present() = 0;

  // Main thread: a modal error box; returns when the user dismisses it.
  virtual void show_error_dialog(std::string_view title, std::string_view message) = 0;

  // The opener: the system's handler for a URL, and the file manager showing a path.
  virtual Status open_url(std::string_view url) = 0;
  virtual Status reveal_path(const std::filesystem::path& path) = 0;

  // Desktop notifications (freedesktop, on the session bus). Both may wait for the bus, so
  // they answer through `done`, on any thread. A shell without them refuses.
  virtual void check_notification_server(std::function<void(bool answered)> done) { done(false); }
  virtual void show_notification(std::string title, std::string body,
                                 std::function<void(Status)> done) {
    (void)title;
    (void)body;
    done(fail("desktop notifications are not available"));
  }

  // Global shortcuts, registered by the page of `window` and dropped when that page is
  // replaced (platform/global_shortcuts.hpp). Main thread only. A shell without a
  // system-wide key grab refuses to register.
  virtual Status register_global_shortcut(std::string_view window, std::string_view chord,
                                          ShortcutHandler on_event) {
    (void)window;
    (void)chord;
    (void)on_event;
    return fail("global shortcuts are not available");
  }
  virtual Status unregister_global_shortcut(std::string_view window, std::string_view chord) {
    (void)window;
    (void)chord;
    return {};
  }
  virtual Result<bool> is_global_shortcut_registered(std::string_view window,
                                                     std::string_view chord) {
    (void)window;
    (void)chord;
    return false;
  }
};

}  // namespace tessavo::platform
