/*
 * Implements the backend commands the page invokes. Each command reads its arguments and rejects
 * at the first missing or invalid one, then hands the real work to the functions in BackendWork.
 * backend_request forwards with a copy of the current backend info and answers from the forward's
 * completion callback. get_backend_info and restart_backend run blocking work on the application's
 * pool through answer_from_pool.
 */
#include "app/async_commands.hpp"

#include <memory>
#include <utility>

#include "app/command_args.hpp"

namespace tessavo::app {

namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;
using platform::Responder;

// Runs `job` on the pool and answers through `responder`: the job's error text unchanged,
// `panic_prefix` with the pool's description when the job gave no result, else the
// value through `to_reply`.
template <class T, class ToReply>
void answer_from_pool(const AppHandle& app, std::shared_ptr<Responder> responder,
                      std::string panic_prefix, std::function<Result<T>()> job, ToReply to_reply) {
  app.pool().spawn_blocking<Result<T>>(
      std::move(job),
      [responder = std::move(responder), panic_prefix = std::move(panic_prefix),
       to_reply = std::move(to_reply)](std::expected<Result<T>, std::string> outcome) {
        // There are two levels of failure: the outer expected is empty when the pool got no result
        // from the job, while the inner Result carries the job's own error.
        if (!outcome) return responder->reject(panic_prefix + outcome.error());
        if (!*outcome) return responder->reject(std::move(outcome->error()));
        responder->resolve(to_reply(**outcome));
      });
}

}  // namespace

void backend_request(const AppHandle& app, CommandCall call, const BackendWork& work) {
  auto& state = app.state<backend::BackendState>();
  auto method = text_arg(call, "method");
  if (!method) return call.responder->reject(std::move(method.error()));
  auto path = text_arg(call, "path");
  if (!path) return call.responder->reject(std::move(path.error()));
  auto body = optional_text_arg(call, "body");
  if (!body) return call.responder->reject(std::move(body.error()));

  // Held only for the copy: a restart meanwhile does not affect this request.
  std::optional<backend::BackendInfo> info = *state.info.lock();
  if (!info) return call.responder->reject("backend not ready");

  // The responder is moved out of the call so that the completion lambda and the reject below can
  // share it, and call.responder is not used after this.
  auto responder = std::move(call.responder);
  auto done = [responder](backend::ForwardOutcome outcome) {
    if (!outcome) return responder->reject("proxy task panicked: " + outcome.error().message);
    if (!*outcome) return responder->reject(std::move(outcome->error()));
    responder->resolve(backend::to_json(std::move(**outcome)));
  };
  // catch_panic only covers starting the forward. A failure that happens later reaches `done`,
  // which gives the page the same "proxy task panicked" text.
  auto started =
      catch_panic([&] { work.forward(app, *info, *method, *path, *body, std::move(done)); });
  if (!started) responder->reject("proxy task panicked: " + started.error());
}

void get_backend_info(const AppHandle& app, CommandCall call, const BackendWork& work) {
  answer_from_pool<backend::BackendInfo>(
      app, std::move(call.responder),
      "get_backend_info task panicked: ", [wait = work.wait_for_info, app] { return wait(app); },
      [](const backend::BackendInfo& info) { return backend::to_json(info); });
}

void restart_backend(const AppHandle& app, CommandCall call, const BackendWork& work) {
  answer_from_pool<std::monostate>(
      app, std::move(call.responder), "restart task panicked: ",
      [restart = work.restart, app]() -> Result<std::monostate> {
        auto done = restart(app);
        if (!done) return std::unexpected(std::move(done.error()));
        return std::monostate{};
      },
      [](std::monostate) { return Json(nullptr); });
}

}  // namespace tessavo::app
