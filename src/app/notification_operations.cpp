/*
 * Answers the notification plugin's calls through the window shell. Both permission calls only ask
 * whether a notification server answers; one resolves with that bool, the other with "granted" or
 * "denied". notify rejects on the first bad argument before the shell is asked to show anything.
 * Each callback captures the responder by value, so the call is answered whenever the shell calls
 * back, not when the function returns.
 */
#include "app/notification_operations.hpp"

#include "app/command_args.hpp"

namespace tessavo::app {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;

void notification_is_permission_granted(const AppHandle& app, CommandCall& call) {
  app.shell().check_notification_server(
      [responder = call.responder](bool answered) { responder->resolve(answered); });
}

// There is nothing to grant on a freedesktop desktop: notifications are allowed exactly when
// a notification server is there to show them.
void notification_request_permission(const AppHandle& app, CommandCall& call) {
  app.shell().check_notification_server([responder = call.responder](bool answered) {
    responder->resolve(answered ? "granted" : "denied");
  });
}

void notification_notify(const AppHandle& app, CommandCall& call) {
  auto title = text_arg(call, "title");
  if (!title) return call.responder->reject(std::move(title.error()));
  auto body = optional_text_arg(call, "body");
  if (!body) return call.responder->reject(std::move(body.error()));
  // An absent body is shown as an empty one; a failed show rejects with the shell's error text.
  app.shell().show_notification(std::move(*title), body->value_or(""),
                                [responder = call.responder](Status shown) {
                                  if (shown)
                                    responder->resolve(nullptr);
                                  else
                                    responder->reject(std::move(shown.error()));
                                });
}

}  // namespace tessavo::app
