// The shell's own commands: one table, one row per command.
#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/async_commands.hpp"
#include "app/command_args.hpp"
#include "app/engine_commands.hpp"
#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "common/text.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/config_reset.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/recovery.hpp"
#include "diagnostics/shell_log.hpp"

namespace tessavo::app {

namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;

// Runs on the calling (main) thread: reads its arguments from the call and returns the
// reply value (null for none) or the error text, argument errors included.
using SyncCommand = Result<Json> (*)(const AppHandle& app, const CommandCall& call);
// Takes the call over and answers it later (from the blocking pool or the main loop).
using AsyncCommand = void (*)(const AppHandle& app, CommandCall call);

struct Command {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand> run;
};

Result<Json> reveal_path(const AppHandle& app, const CommandCall& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  // A relative path is shown as seen from the shell's current folder.
  std::error_code error;
  auto absolute = std::filesystem::absolute(*path, error);
  if (error)
    return fail(
        fmt::format("cannot make \"{}\" an absolute path: {}", excerpt(*path), error.message()));
  auto shown = app.shell().reveal_path(absolute);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return nullptr;
}

// Large logs take seconds to compress: the archive is written on the blocking pool, so
// the window keeps responding meanwhile.
void export_diagnostics_bundle(const AppHandle& app, CommandCall call) {
  app.pool().spawn_blocking<Result<std::filesystem::path>>(
      [] { return diagnostics::build_diagnostics_bundle(); },
      [responder = std::move(call.responder)](
          std::expected<Result<std::filesystem::path>, std::string> outcome) {
        if (!outcome)
          return responder->reject("export_diagnostics_bundle task panicked: " + outcome.error());
        if (!*outcome) return responder->reject(std::move(outcome->error()));
        responder->resolve(path_text(**outcome));
      });
}

// Every command the page may call by name. A row's arguments are read inside its body,
// in the order the page's documentation lists them.
const Command kCommands[] = {
    {"crash_state", SyncCommand{[](const AppHandle& app, const CommandCall&) -> Result<Json> {
       return diagnostics::to_json(
           diagnostics::crash_state(app.state<diagnostics::CrashStateHolder>()));
     }}},
    {"acknowledge_crash", SyncCommand{[](const AppHandle&, const CommandCall&) -> Result<Json> {
       diagnostics::acknowledge_crash_reports();
       return nullptr;
     }}},
    {"append_frontend_log",
     SyncCommand{[](const AppHandle&, const CommandCall& call) -> Result<Json> {
       auto line = text_arg(call, "line");
       if (!line) return std::unexpected(std::move(line.error()));
       diagnostics::append_frontend_fallback(*line);
       return nullptr;
     }}},
    {"reveal_path", SyncCommand{reveal_path}},
    {"recovery_info",
     SyncCommand{[](const AppHandle& app, const CommandCall& call) -> Result<Json> {
       auto lines = optional_count_arg(call, "lines");
       if (!lines) return std::unexpected(std::move(lines.error()));
       const auto status = diagnostics::read_backend_status(app.state<backend::BackendState>(),
                                                            backend::launch_label);
       return diagnostics::to_json(diagnostics::recovery_info(status, *lines));
     }}},
    {"reset_app_config", SyncCommand{[](const AppHandle&, const CommandCall&) -> Result<Json> {
       auto result = diagnostics::reset_config();
       if (!result) return std::unexpected(std::move(result.error()));
       return diagnostics::to_json(*result);
     }}},
    {"export_diagnostics_bundle", AsyncCommand{export_diagnostics_bundle}},
    {"backend_request", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       backend_request(app, std::move(call));
     }}},
    {"get_backend_info", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       get_backend_info(app, std::move(call));
     }}},
    {"restart_backend", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       restart_backend(app, std::move(call));
     }}},
    {"start_engine", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       start_engine_command(app, std::move(call));
     }}},
    {"stop_engine", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       stop_engine_command(app, std::move(call));
     }}},
    {"restart_engine", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       restart_engine_command(app, std::move(call));
     }}},
    {"get_engine_info", AsyncCommand{[](const AppHandle& app, CommandCall call) {
       get_engine_info_command(app, std::move(call));
     }}},
};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

bool invoke_handler(const AppHandle& app, CommandCall& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  if (auto* async = std::get_if<AsyncCommand>(&command->run)) {
    (*async)(app, std::move(call));
    return true;
  }
  auto reply = std::get<SyncCommand>(command->run)(app, call);
  if (reply)
    call.responder->resolve(std::move(*reply));
  else
    call.responder->reject(std::move(reply.error()));
  return true;
}

}  // namespace tessavo::app
