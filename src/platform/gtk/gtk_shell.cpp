#include "platform/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/app_identity.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "platform/gpu.hpp"
#include "platform/gtk/app_window.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/glib_io_loop.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/navigation_policy.hpp"
#include "platform/gtk/network_process.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/services.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/os_paths.hpp"

namespace tessavo::platform::gtk {

namespace {

// Where WebKit keeps the pages' storage (local storage must survive a restart), beside
// the other per-user files; an ephemeral store when no folder can be named.
WebKitWebsiteDataManager* make_data_manager() {
  auto data = roaming_app_folder();
  if (!data) return webkit_website_data_manager_new_ephemeral();
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / std::string(kAppIdentifier);
  return webkit_website_data_manager_new("base-data-directory", (*data / "webview").c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

// The web engine gives back much of what a page has let go of only under memory
// pressure, which by default starts at a third of the RAM up to 3 GB. Every session opened
// leaves some of it behind (about 0.15 MB), so over a working day the page's process would
// pass a gigabyte before any of it returned. A limit sized for this one page makes the
// engine trim its caches from about 250 MB of the process's own memory and release in
// earnest (a full collection, compiled code dropped) from 384 MB, which frees that growth.
constexpr unsigned kWebProcessMemoryLimitMb = 768;

WebKitWebContext* make_web_context(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

// Into the application's own pages only: a page from anywhere else gets no bridge.
void add_script(WebKitUserContentManager* content, std::string_view source) {
  static const std::string app_pages = std::string(kAppOrigin) + "/*";
  const char* const allow[] = {app_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

class GtkShell final : public WindowShell {
 public:
  GtkShell(ShellOptions options, app::AppContext context)
      : options_(options), context_(std::move(context)) {
    WebKitWebsiteDataManager* data = make_data_manager();
    web_context_ = make_web_context(data);
    g_object_unref(data);
    register_asset_scheme(web_context_, context_);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  // The shell is created before the handle that points back at it.
  void attach(app::AppBuilder builder, platform::AppHandle app, app::RunEventCallback on_run) {
    builder_ = std::move(builder);
    app_.emplace(std::move(app));
    on_run_ = std::move(on_run);
    on_reopen_request([this] { deliver_run_event(RunEvent::Reopen); });
    on_termination_request([this] { deliver_run_event(RunEvent::TerminationRequested); });
  }

  // The loop's first event: window "main" from the configuration, then the set-up hook.
  // An exit asked for before it (a termination signal during start-up) starts nothing.
  void first_event() {
    if (exiting_) return;
    for (const auto& window : context_.config.windows) create_window(window);
    network_process_.look();  // started with the first web view
    if (builder_.setup) {
      auto status = builder_.setup(*app_);
      if (!status) panic(fmt::format("Failed to setup app: {}", status.error()));
    }
    if (on_run_) on_run_(*app_, RunEvent::Ready);
  }

  int exit_code() const { return exit_code_; }

  void deliver_run_event(RunEvent event) {
    if (on_run_) on_run_(*app_, event);
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  void emit(std::string_view event, const Json& payload) override {
    post_to_main_loop([this, script = event_dispatch_script(event, payload)] {
      for (auto& [label, window] : windows_) window->run_script(script);
    });
  }

  void post_to_main(std::function<void()> task) override { post_to_main_loop(std::move(task)); }
  IoLoop& io_loop() override { return io_loop_; }

  // The first request wins; it counts at once, so that start-up work still queued on the
  // loop (the first event) sees it.
  void exit(int code) override {
    if (exiting_.exchange(true)) return;
    post_to_main_loop([this, code] {
      exit_code_ = code;
      if (on_run_) {
        on_run_(*app_, RunEvent::ExitRequested);
        on_run_(*app_, RunEvent::Exit);
      }
      gtk_main_quit();
    });
  }

  Result<std::filesystem::path> app_data_dir() override {
    if (auto folder = roaming_app_folder()) return *folder;
    return fail("no application data directory: neither APPDATA, XDG_DATA_HOME nor HOME is set");
  }

  Result<std::filesystem::path> resource_dir() override {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the executable: " + error.message());
    return exe.parent_path();
  }

  Status create_tray(TraySpec tray_spec) override { return gtk::create_tray(std::move(tray_spec)); }
  bool tray_host_present() override { return gtk::tray_host_present(); }
  // Once the process is ending no box is shown: nothing would be left to answer it for.
  void show_error_dialog(std::string_view title, std::string_view message) override {
    if (exiting_) return;
    gtk::show_error_dialog(title, message);
  }
  Status open_url(std::string_view url) override { return gtk::open_url(url); }
  Status reveal_path(const std::filesystem::path& path) override { return gtk::reveal_path(path); }
  void check_notification_server(std::function<void(bool)> done) override {
    gtk::check_notification_server(std::move(done));
  }
  void show_notification(std::string title, std::string body,
                         std::function<void(Status)> done) override {
    gtk::show_notification(std::move(title), std::move(body), std::move(done));
  }
  Status register_global_shortcut(std::string_view window, std::string_view chord,
                                  ShortcutHandler on_event) override {
    return global_shortcuts().add(window, chord, std::move(on_event));
  }
  Status unregister_global_shortcut(std::string_view window, std::string_view chord) override {
    return global_shortcuts().remove(window, chord);
  }
  Result<bool> is_global_shortcut_registered(std::string_view window,
                                             std::string_view chord) override {
    return global_shortcuts().contains(window, chord);
  }

 private:
  void create_window(const app::WindowConfig& config) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_script(content, bridge_page_script());
    add_script(content, opener_page_script());
    add_script(content, notification_page_script());
    auto parts = build_app_window(config, context_.default_window_icon, web_context_, content,
                                  options_.automation);
    auto window = std::make_shared<AppWindow>(config.label, parts.window, parts.view);
    const CallSink sink = [this](CommandCall call) { dispatch(std::move(call)); };
    connect_command_channel(parts.view, config.label, sink, io_loop_);
    guard_navigation(parts.view, config.label, sink);
    g_object_unref(content);  // the view holds it
    g_object_set_data(G_OBJECT(parts.window), "tessavo-shell", this);
    g_signal_connect(parts.window, "delete-event", G_CALLBACK(on_delete), window.get());
    g_signal_connect(parts.window, "destroy", G_CALLBACK(on_destroy), window.get());
    g_object_set_data(G_OBJECT(parts.view), "tessavo-shell", this);
    g_signal_connect(parts.view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(parts.view, "web-process-terminated", G_CALLBACK(on_page_terminated),
                     window.get());
    windows_[config.label] = window;
    webkit_web_view_load_uri(parts.view, app_url(config.url).c_str());
    gtk_widget_show_all(GTK_WIDGET(parts.window));
    gtk_window_present(parts.window);
  }

  // Made on first use, when the display is open.
  GlobalShortcuts& global_shortcuts() {
    if (!global_shortcuts_) global_shortcuts_ = make_global_shortcuts();
    return *global_shortcuts_;
  }

  // A page that is replaced (reloaded or navigated) takes its global shortcuts with it.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), "tessavo-shell"));
    run_guarded([&] {
      if (shell->global_shortcuts_)
        shell->global_shortcuts_->remove_owner(static_cast<AppWindow*>(data)->label());
    });
  }

  static void on_page_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer data) {
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), "tessavo-shell"));
    run_guarded([&] {
      WindowEvent event{WindowEventKind::PageTerminated, {}, termination_reason(reason)};
      shell->deliver(*static_cast<AppWindow*>(data), event);
    });
  }

  static const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded_memory_limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "terminated_by_api";
    }
    return "unknown";
  }

  void dispatch(CommandCall call) {
    network_process_.look();  // after an end, takes up the engine's next network process
    auto responder = call.responder;
    const std::string name = call.name;
    const bool handled = builder_.command_handler && builder_.command_handler(*app_, call);
    if (!handled) responder->reject(fmt::format("Command {} not found", excerpt(name)));
  }

  void deliver(AppWindow& window, const WindowEvent& event) {
    for (const auto& listener : builder_.window_listeners) listener(*app_, window, event);
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "tessavo-shell"));
    bool prevented = false;
    run_guarded([&] {
      shell->deliver(*static_cast<AppWindow*>(data),
                     {WindowEventKind::CloseRequested, [&prevented] { prevented = true; }});
    });
    return prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "tessavo-shell"));
    auto* window = static_cast<AppWindow*>(data);
    run_guarded([&] {
      auto keep = shell->windows_[window->label()];  // alive until the listeners are done
      shell->deliver(*window, {WindowEventKind::Destroyed, {}});
      if (shell->global_shortcuts_) shell->global_shortcuts_->remove_owner(window->label());
      shell->windows_.erase(window->label());
    });
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  // The session drives the existing main window rather than opening a new one.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto window = static_cast<GtkShell*>(data)->get_window("main");
    return window ? static_cast<AppWindow*>(window.get())->view() : nullptr;
  }

  ShellOptions options_;
  app::AppContext context_;
  app::AppBuilder builder_;
  std::optional<platform::AppHandle> app_;
  app::RunEventCallback on_run_;
  WebKitWebContext* web_context_ = nullptr;
  GlibIoLoop io_loop_;
  ChildEndWatch network_process_ = watch_network_process(io_loop_);
  std::map<std::string, std::shared_ptr<AppWindow>, std::less<>> windows_;
  std::unique_ptr<GlobalShortcuts> global_shortcuts_;
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;
};

}  // namespace

bool open_display() {
  // Without a hardware graphics device the page is drawn without compositing (see
  // AppWindow), yet the engine's DMA-BUF renderer would still bring up OpenGL on the CPU in
  // this process, with a thread per core, only to leave it unused. Set while this is the
  // only thread, and never over the user's own choice.
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_set_prgname("tessavo");
  g_set_application_name(std::string(kProductName).c_str());
  return gtk_init_check(nullptr, nullptr);
}

int run_event_loop(const ShellOptions& options, app::AppBuilder builder, app::AppContext context,
                   app::RunEventCallback on_run) {
  auto shell = std::make_shared<GtkShell>(options, std::move(context));
  auto pool = builder.pool;
  auto states = builder.states;
  shell->attach(std::move(builder), platform::AppHandle(shell, states, pool), std::move(on_run));
  post_to_main_loop([&shell] { shell->first_event(); });
  gtk_main();
  return shell->exit_code();
}

}  // namespace tessavo::platform::gtk
