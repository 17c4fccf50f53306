// Desktop notifications through libnotify. Every libnotify call runs on one thread of its
// own, with its own GLib context: libnotify keeps unlocked global state, and a notification
// server that is slow to answer must never hold up the window's main loop.
#include <libnotify/notify.h>

#include <functional>
#include <memory>
#include <string>

#include "common/app_identity.hpp"
#include "common/panic.hpp"
#include "platform/gtk/glib_error.hpp"
#include "platform/gtk/object_ptr.hpp"
#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {
namespace {

using NotificationPtr = ObjectPtr<NotifyNotification>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// The thread's context takes the tasks, and the signals of libnotify's bus proxy, which
// is made on this thread and so delivers them here.
class NotificationThread {
 public:
  static NotificationThread& instance() {
    static NotificationThread thread;
    return thread;
  }

  // Runs `task` on the thread; false when the thread could not be started.
  bool post(std::function<void()> task) {
    if (!started_) return false;
    g_main_context_invoke_full(
        context_.get(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

 private:
  NotificationThread() : context_(g_main_context_new()) {
    GMainContext* context = context_.get();
    g_main_context_ref(context);
    // Lives as long as the process: the loop never quits, and the handle is dropped
    // (detached) so that exit does not wait for a bus call in flight.
    auto thread = spawn_thread("notifications", [context] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    });
    started_ = thread.has_value();
    if (!started_) g_main_context_unref(context);
  }

  std::unique_ptr<GMainContext, ContextUnref> context_;
  bool started_ = false;
};

// On the notification thread.
bool server_answers() {
  if (!notify_is_initted() && !notify_init(std::string(kProductName).c_str())) return false;
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return answered;
}

// On the notification thread.
Status show(const std::string& title, const std::string& body) {
  if (!server_answers()) return fail("no desktop notification server answers on the session bus");
  NotificationPtr notification(
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr));
  GError* raw_error = nullptr;
  const bool shown = notify_notification_show(notification.get(), &raw_error);
  ErrorPtr error(raw_error);
  if (shown) return {};
  return fail(std::string("could not show the notification: ") +
              (error ? error->message : "the notification server refused it"));
}

const char kNotStarted[] = "the notification thread could not be started";

}  // namespace

void check_notification_server(std::function<void(bool)> done) {
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  if (!NotificationThread::instance().post([shared] { (*shared)(server_answers()); }))
    (*shared)(false);
}

void show_notification(std::string title, std::string body, std::function<void(Status)> done) {
  auto shared = std::make_shared<std::function<void(Status)>>(std::move(done));
  if (!NotificationThread::instance().post(
          [shared, title = std::move(title), body = std::move(body)] {
            (*shared)(show(title, body));
          }))
    (*shared)(fail(kNotStarted));
}

}  // namespace tessavo::platform::gtk
