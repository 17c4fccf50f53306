// Every call of the page enters here. A page that was not loaded from the application's
// own assets is answered nothing. For the application's page, the shell's own commands go
// straight to the dispatcher; operations of the window shell and its plugins run only when
// the permission set grants them to the calling window.
#include <filesystem>
#include <string_view>

#include "app/command_args.hpp"
#include "app/external_url.hpp"
#include "app/global_shortcut_operations.hpp"
#include "app/handlers.hpp"
#include "app/notification_operations.hpp"
#include "app/permissions.hpp"
#include "app/plugin_operations.hpp"

namespace tessavo::app {
namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;

using Operation = Result<Json> (*)(const AppHandle& app, const CommandCall& call);
// An operation that waits for something off the main loop answers the call itself.
using AsyncOperation = void (*)(const AppHandle& app, CommandCall& call);

Result<Json> open_url(const AppHandle& app, const CommandCall& call) {
  auto url = text_arg(call, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto allowed = app_permission_set().check_url(call.name, *url); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (auto one_link = check_external_url(call.name, *url); !one_link)
    return std::unexpected(std::move(one_link.error()));
  if (auto opened = app.shell().open_url(*url); !opened)
    return std::unexpected(std::move(opened.error()));
  return nullptr;
}

Result<Json> reveal_item(const AppHandle& app, const CommandCall& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto shown = app.shell().reveal_path(std::filesystem::path(*path)); !shown)
    return std::unexpected(std::move(shown.error()));
  return nullptr;
}

struct KnownOperation {
  std::string_view name;
  // Both null: the shell knows the operation but never lets the page run it.
  Operation run = nullptr;
  AsyncOperation start = nullptr;
};

// The window-shell and plugin operations this shell knows. Those the page never calls
// are left out; the ones the permission set refuses are listed without a body, so that a
// call is refused with an error instead of being reported as unknown.
constexpr KnownOperation kOperations[] = {
    {"opener.open_url", &open_url},
    {"opener.reveal_item", &reveal_item},
    {"opener.open_path"},
    {"notification.is_permission_granted", nullptr, &notification_is_permission_granted},
    {"notification.request_permission", nullptr, &notification_request_permission},
    {"notification.notify", nullptr, &notification_notify},
    {"global_shortcut.register", &global_shortcut_register},
    {"global_shortcut.unregister", &global_shortcut_unregister},
    {"global_shortcut.is_registered", &global_shortcut_is_registered},
    {"global_shortcut.unregister_all"},
    {"app.version", &app_version},
    {"updater.check", nullptr, &updater_check},
    {"updater.download_and_install", nullptr, &updater_download_and_install},
    {"process.restart", nullptr, &process_restart},
    {"process.exit"},
};

const KnownOperation* find_operation(std::string_view name) {
  for (const auto& operation : kOperations)
    if (operation.name == name) return &operation;
  return nullptr;
}

}  // namespace

bool route_call(const AppHandle& app, CommandCall& call) {
  if (!call.from_app_assets) {
    call.responder->reject(PermissionSet::foreign_page_refusal(call.name));
    return true;
  }
  const PermissionSet& permissions = app_permission_set();
  if (permissions.is_shell_command(call.name)) return invoke_handler(app, call);

  const KnownOperation* operation = find_operation(call.name);
  if (!operation) return false;
  if (auto allowed =
          permissions.check_operation(call.name, call.window_label, call.from_app_assets);
      !allowed) {
    call.responder->reject(std::move(allowed.error()));
    return true;
  }
  if (operation->start) {
    operation->start(app, call);
    return true;
  }
  if (!operation->run) return false;

  auto reply = operation->run(app, call);
  if (reply)
    call.responder->resolve(std::move(*reply));
  else
    call.responder->reject(std::move(reply.error()));
  return true;
}

}  // namespace tessavo::app
