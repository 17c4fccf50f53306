/*
 * Runs each engine command as a job on the blocking pool and answers the page from the job's
 * completion callback. run_engine_job holds the engine state's command_mutex for the whole body,
 * so the commands run one after another. A body's value resolves the call and its error text
 * rejects it. A job that panicked rejects with "engine task panicked: " followed by the reason.
 */
#include "app/engine_commands.hpp"

#include "engine/engine_control.hpp"
#include "engine/engine_start.hpp"

namespace tessavo::app {

namespace {

using Reply = Result<platform::Json>;

// Runs `body` on the pool under the engine's command lock and answers the call with its
// value or its error text.
void run_engine_job(const platform::AppHandle& app, const platform::CommandCall& call,
                    std::function<Reply(const platform::AppHandle&)> body) {
  // Copied out because the call is only borrowed here, and the callback answering it runs after
  // this function has returned.
  auto responder = call.responder;
  app.pool().spawn_blocking<Reply>(
      [app, body = std::move(body)]() -> Reply {
        // Held until the body returns, so a second command waits here on its pool thread instead
        // of overlapping the first.
        std::scoped_lock lock(app.state<engine::EngineState>().command_mutex);
        return body(app);
      },
      [responder](std::expected<Reply, std::string> outcome) {
        if (!outcome) return responder->reject("engine task panicked: " + outcome.error());
        if (!*outcome) return responder->reject(std::move(outcome->error()));
        responder->resolve(std::move(**outcome));
      });
}

Reply info_reply(const Result<engine::EngineInfo>& info) {
  // The error text is passed on unchanged as the page's rejection.
  if (!info) return fail(info.error());
  return engine::serialize_engine_info(*info);
}

}  // namespace

void start_engine_command(const platform::AppHandle& app, platform::CommandCall call) {
  run_engine_job(app, call, [](const platform::AppHandle& app) {
    return info_reply(engine::start_engine_process(app));
  });
}

void stop_engine_command(const platform::AppHandle& app, platform::CommandCall call) {
  run_engine_job(app, call, [](const platform::AppHandle& app) -> Reply {
    engine::stop_engine_process(app);
    return platform::Json(nullptr);
  });
}

void restart_engine_command(const platform::AppHandle& app, platform::CommandCall call) {
  run_engine_job(app, call, [](const platform::AppHandle& app) {
    // Stop and start share one lock hold, so no other engine command can run between them.
    engine::stop_engine_process(app);
    return info_reply(engine::start_engine_process(app));
  });
}

void get_engine_info_command(const platform::AppHandle& app, platform::CommandCall call) {
  run_engine_job(app, call, [](const platform::AppHandle& app) {
    return info_reply(engine::current_engine_info(app));
  });
}

}  // namespace tessavo::app
