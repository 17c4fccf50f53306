#pragma once
// A window shell for unit tests: records emitted events, exits, tray settings and dialogs,
// runs posted tasks at once on the posting thread, and has a poll() loop that the test
// drives for the forwarder's sockets.
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/window_shell.hpp"
#include "support/fake_key_grabber.hpp"
#include "support/poll_loop.hpp"

namespace tessavo::testing {

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status set_focus() override { return record("focus"); }
  Status reload() override { return record("reload"); }
  std::vector<std::string> actions() const {
    std::scoped_lock lock(mutex_);
    return actions_;
  }

 private:
  Status record(const char* what) {
    std::scoped_lock lock(mutex_);
    actions_.emplace_back(what);
    return {};
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

class FakeShell : public platform::WindowShell {
 public:
  struct Emitted {
    std::string event;
    platform::Json payload;
  };

  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>("main");
  std::filesystem::path data_dir;
  std::filesystem::path resources;
  bool tray_host = true;
  // The "main loop" of descriptors and timers; a test runs it on its own thread.
  PollLoop loop;

  std::shared_ptr<platform::Window> get_window(std::string_view label) override {
    return label == "main" ? main_window : nullptr;
  }
  void emit(std::string_view event, const platform::Json& payload) override {
    std::scoped_lock lock(mutex_);
    emitted_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  void post_to_main(std::function<void()> task) override { task(); }
  platform::IoLoop& io_loop() override { return loop; }
  void exit(int code) override {
    std::scoped_lock lock(mutex_);
    exit_codes_.push_back(code);
    changed_.notify_all();
  }
  Result<std::filesystem::path> app_data_dir() override {
    if (data_dir.empty()) return fail("no application data directory");
    return data_dir;
  }
  Result<std::filesystem::path> resource_dir() override {
    if (resources.empty()) return fail("no resource directory");
    return resources;
  }
  Status create_tray(platform::TraySpec settings) override {
    std::scoped_lock lock(mutex_);
    tray_ = std::move(settings);
    return {};
  }
  bool tray_host_present() override { return tray_host; }
  void show_error_dialog(std::string_view title, std::string_view message) override {
    std::scoped_lock lock(mutex_);
    dialogs_.emplace_back(title, message);
  }
  Status open_url(std::string_view url) override {
    std::scoped_lock lock(mutex_);
    opened_.emplace_back(url);
    return {};
  }
  Status reveal_path(const std::filesystem::path& path) override {
    std::scoped_lock lock(mutex_);
    opened_.push_back("reveal:" + path.string());
    return {};
  }

  // Desktop notifications: a server answers while `notification_server` is set.
  bool notification_server = false;
  void check_notification_server(std::function<void(bool)> done) override {
    done(notification_server);
  }
  void show_notification(std::string title, std::string body,
                         std::function<void(Status)> done) override {
    if (!notification_server) return done(fail("no desktop notification server"));
    {
      std::scoped_lock lock(mutex_);
      notifications_.emplace_back(std::move(title), std::move(body));
    }
    done({});
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::scoped_lock lock(mutex_);
    return notifications_;
  }

  // Global shortcuts over a fake grabber; `grabs` shows what is grabbed.
  std::shared_ptr<GrabLog> grabs = std::make_shared<GrabLog>();
  platform::GlobalShortcuts shortcuts{"no global key grab in this test"};
  Status register_global_shortcut(std::string_view window, std::string_view chord,
                                  platform::ShortcutHandler on_event) override {
    return shortcuts.add(window, chord, std::move(on_event));
  }
  Status unregister_global_shortcut(std::string_view window, std::string_view chord) override {
    return shortcuts.remove(window, chord);
  }
  Result<bool> is_global_shortcut_registered(std::string_view window,
                                             std::string_view chord) override {
    return shortcuts.contains(window, chord);
  }

  FakeShell() { shortcuts.use_grabber(std::make_unique<FakeKeyGrabber>(grabs)); }

  std::vector<Emitted> emitted() const {
    std::scoped_lock lock(mutex_);
    return emitted_;
  }
  std::vector<int> exit_codes() const {
    std::scoped_lock lock(mutex_);
    return exit_codes_;
  }
  std::optional<platform::TraySpec> tray() const {
    std::scoped_lock lock(mutex_);
    return tray_;
  }
  std::vector<std::pair<std::string, std::string>> dialogs() const {
    std::scoped_lock lock(mutex_);
    return dialogs_;
  }
  // The tray's handlers hold an application handle, which holds this shell: a test that
  // built the tray drops them at its end, so the shell can go.
  void drop_tray() {
    std::scoped_lock lock(mutex_);
    tray_.reset();
  }
  std::vector<std::string> opened() const {
    std::scoped_lock lock(mutex_);
    return opened_;
  }
  // Waits until `pred()` holds over the recorded state, or `timeout` passes.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(emitted_, exit_codes_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_codes_;
  std::optional<platform::TraySpec> tray_;
  std::vector<std::pair<std::string, std::string>> dialogs_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// An application handle over a fresh FakeShell, empty state registry and pool.
struct FakeApp {
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<platform::StateRegistry> states = std::make_shared<platform::StateRegistry>();
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(16);
  platform::AppHandle handle{shell, states, pool};
};

}  // namespace tessavo::testing
