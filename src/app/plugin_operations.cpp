/*
 * Implements the updater and process operations and the application-version query. The two updater
 * operations hand their work to the blocking pool through answer_from_pool, which turns a failed
 * task, an error result or a value into the call's answer. download_and_install also routes the
 * download's callbacks through a ProgressEmitter, which sends them to the page as events tagged
 * with the update handle. process_restart arranges the relaunch, answers, and only then quits.
 */
#include "app/plugin_operations.hpp"

#include <chrono>

#include "app/command_args.hpp"
#include "app/handlers.hpp"
#include "app/updater_settings.hpp"
#include "common/app_identity.hpp"
#include "platform/relaunch.hpp"

namespace tessavo::app {
namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::Json;

// Progress goes to the page at most every 100 ms: a large download arrives in thousands
// of pieces, and each event is a script run in the page. The byte counts add up the same.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Turns a download's callbacks into page events and merges progress chunks, so that at most one
// Progress event goes out per interval. The callbacks capture this, so the emitter must outlive
// the download; here it lives on the job's stack across download_and_install.
class ProgressEmitter {
 public:
  ProgressEmitter(AppHandle app, std::uint32_t rid) : app_(std::move(app)), rid_(rid) {}

  updater::DownloadEvents events() {
    return {
        .started =
            [this](std::optional<std::uint64_t> length) {
              Json data = Json::object();
              if (length) data["contentLength"] = *length;
              emit("Started", std::move(data));
            },
        .progress =
            [this](std::uint64_t chunk) {
              pending_ += chunk;
              const auto now = std::chrono::steady_clock::now();
              // Chunks collect in pending_ until the interval has passed since the last flush. For
              // example, after a flush, chunks of 10, 20 and 30 bytes arriving 40 ms apart go out
              // as one Progress event of 60 with the third chunk.
              if (now - last_ >= kProgressInterval) flush(now);
            },
        .finished =
            [this] {
              // Flushing before Finished sends the bytes still held back, so the Progress events
              // add up to the whole download.
              flush(std::chrono::steady_clock::now());
              emit("Finished", nullptr);
            },
    };
  }

 private:
  void flush(std::chrono::steady_clock::time_point now) {
    last_ = now;
    // last_ moves even when nothing is pending, and an empty flush sends no event.
    if (pending_ == 0) return;
    emit("Progress", Json{{"chunkLength", pending_}});
    pending_ = 0;
  }

  void emit(const char* event, Json data) {
    Json payload = {{"rid", rid_}, {"event", event}};
    // Finished passes null, so its payload has no data member.
    if (!data.is_null()) payload["data"] = std::move(data);
    app_.emit(kUpdaterProgressEvent, payload);
  }

  AppHandle app_;
  std::uint32_t rid_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// The handle must be a non-negative JSON integer that fits in 32 bits; a negative, fractional,
// string or larger value gets the same invalid-arguments refusal.
Result<std::uint32_t> rid_arg(const CommandCall& call) {
  const auto it = call.args.find("rid");
  if (it == call.args.end() || !it->is_number_unsigned())
    return fail(invalid_args("rid", call.name, "expected an update handle (a whole number)"));
  const auto value = it->get<std::uint64_t>();
  if (value > UINT32_MAX)
    return fail(invalid_args("rid", call.name, "expected an update handle (a whole number)"));
  return static_cast<std::uint32_t>(value);
}

// Runs `job` on the blocking pool and answers the call with its value or error text.
void answer_from_pool(const AppHandle& app, const CommandCall& call,
                      std::function<Result<Json>()> job) {
  auto responder = call.responder;
  app.pool().spawn_blocking<Result<Json>>(
      std::move(job), [responder](std::expected<Result<Json>, std::string> outcome) {
        if (!outcome) return responder->reject("updater task panicked: " + outcome.error());
        if (!*outcome) return responder->reject(std::move(outcome->error()));
        responder->resolve(std::move(**outcome));
      });
}

}  // namespace

updater::Updater& app_updater() {
  static updater::Updater instance = [] {
    auto settings = updater_settings();
    auto source = updater::https_source(settings.https);
    return updater::Updater(std::move(settings), std::move(source));
  }();
  return instance;
}

Result<Json> app_version(const AppHandle&, const CommandCall&) {
  return Json(std::string(kAppVersion));
}

void updater_check(const AppHandle& app, CommandCall& call, updater::Updater& updater) {
  // The updater is captured by reference, so it must outlive the pool job; the static in
  // app_updater does.
  answer_from_pool(app, call, [&updater]() -> Result<Json> {
    auto found = updater.check();
    if (!found) return fail(std::move(found.error()));
    // When no update is found, the call resolves with null rather than an error.
    if (!*found) return Json(nullptr);
    const auto& offer = **found;
    return Json{{"rid", offer.rid},
                {"version", offer.version},
                {"currentVersion", offer.current_version},
                {"date", offer.date},
                {"notes", offer.notes}};
  });
}

void updater_check(const AppHandle& app, CommandCall& call) {
  updater_check(app, call, app_updater());
}

void updater_download_and_install(const AppHandle& app, CommandCall& call,
                                  updater::Updater& updater) {
  auto rid = rid_arg(call);
  if (!rid) return call.responder->reject(std::move(rid.error()));
  // app is copied into the job because the emitter needs its own handle after this function has
  // returned.
  answer_from_pool(app, call, [app, &updater, rid = *rid]() -> Result<Json> {
    ProgressEmitter emitter(app, rid);
    if (auto installed = updater.download_and_install(rid, emitter.events()); !installed)
      return fail(std::move(installed.error()));
    return Json(nullptr);
  });
}

void updater_download_and_install(const AppHandle& app, CommandCall& call) {
  updater_download_and_install(app, call, app_updater());
}

void process_restart(const AppHandle& app, CommandCall& call) {
  auto program = platform::own_executable();
  if (!program) return call.responder->reject(std::move(program.error()));
  // The relaunch is arranged before the call is answered; if it cannot be arranged, the call is
  // rejected and the process keeps running.
  if (auto started = platform::start_after_exit(*program, platform::own_arguments()); !started)
    return call.responder->reject(std::move(started.error()));
  call.responder->resolve(nullptr);
  // The new process waits for this one to end, so it never sees its session lock, its
  // children or its single-instance name.
  quit_application(app);
}

}  // namespace tessavo::app
