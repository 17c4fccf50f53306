// The backend commands: the caller never waits, and every way a job can end becomes
// exactly one answer.
#include "app/async_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "commands/recording_responder.hpp"
#include "support/fake_shell.hpp"

namespace tessavo {
namespace {

using app::BackendWork;
using backend::BackendInfo;
using backend::BackendResponse;
using platform::Json;
using testing::Answer;
using testing::rejected;
using testing::resolved;

using Command = void (*)(const platform::AppHandle&, platform::CommandCall, const BackendWork&);

// The backend record put into the shared state before each command runs. Jobs compare their
// arguments against it, and the expected answers serialize it, so pid 77 shows up in the
// get_backend_info reply.
const BackendInfo kInfo{"127.0.0.1", 8123, "secret", 77};

// One table row: the command's entry point, the arguments it is called with, the injected work,
// and the single answer it must give. PrintTo prints only the name, so gtest shows a readable
// label rather than the row's bytes.
struct JobCase {
  std::string name;
  friend void PrintTo(const JobCase& c, std::ostream* out) { *out << c.name; }
  Command command;
  Json args;
  BackendWork work;
  Answer expected;
};

// Jobs in the table panic on purpose. The fixture therefore swaps in a silent panic hook and makes
// the backend state, with an address, reachable through the app.
class BackendCommands : public ::testing::TestWithParam<JobCase> {
 protected:
  void SetUp() override {
    // The hook in force is taken out so TearDown can put it back; otherwise later tests would run
    // without the default panic report.
    previous_hook_ = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {});  // the panics below are on purpose
    // Commands find the backend state through the app's state registry, so it must be managed
    // before any command runs. Filling the record lets backend_request pass its address check and
    // reach the forward job.
    app_.states->manage(state_);
    *state_->info.lock() = kInfo;
  }
  void TearDown() override { set_panic_hook(std::move(previous_hook_)); }

  testing::FakeApp app_;
  std::shared_ptr<backend::BackendState> state_ = std::make_shared<backend::BackendState>();
  PanicHook previous_hook_;
};

// The command returns first. Its answer arrives later from the job, so the test blocks on the
// responder and then checks that exactly one answer has been recorded by that time.
TEST_P(BackendCommands, AnswerOnceWithTheJobsOutcome) {
  const auto& c = GetParam();
  auto responder = std::make_shared<testing::RecordingResponder>();
  c.command(app_.handle, testing::make_call(c.name, c.args, responder), c.work);
  auto answer = responder->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, c.expected);
  EXPECT_EQ(responder->answers().size(), 1u);
}

// A forwarder that answers at once with what `forward` returns (or panics with it).
BackendWork forward_with(
    std::function<Result<BackendResponse>(const BackendInfo&, const std::string&,
                                          const std::string&, const std::optional<std::string>&)>
        forward) {
  // Adapts a plain function to the callback-shaped forward slot by calling done at once with its
  // result. If the function panics, done is never reached and the panic escapes through the slot,
  // so the command itself must turn it into a rejection.
  BackendWork work;
  work.forward = [forward](const platform::AppHandle&, const BackendInfo& info,
                           const std::string& method, const std::string& path,
                           const std::optional<std::string>& body,
                           backend::ForwardDone done) { done(forward(info, method, path, body)); };
  return work;
}

// Only wait_for_info is filled; the other slots stay default because get_backend_info uses only
// this one.
BackendWork wait_with(std::function<Result<BackendInfo>(const platform::AppHandle&)> wait) {
  BackendWork work;
  work.wait_for_info = std::move(wait);
  return work;
}

// Only the restart slot is set, the one restart_backend runs.
BackendWork restart_with(std::function<Status(const platform::AppHandle&)> restart) {
  BackendWork work;
  work.restart = std::move(restart);
  return work;
}

// A bodyless GET, used as backend_request's arguments. The other two commands receive it too and
// take no arguments from it.
const Json kGet = Json{{"method", "GET"}, {"path", "/health"}};

INSTANTIATE_TEST_SUITE_P(
    Table, BackendCommands,
    ::testing::Values(
        JobCase{"backend_request", app::backend_request, kGet,
                forward_with([](const BackendInfo& info, const std::string& method,
                                const std::string& path,
                                const std::optional<std::string>& body) -> Result<BackendResponse> {
                  // The job gets a copy of the held record and the call's own arguments.
                  if (info != kInfo || method != "GET" || path != "/health" || body)
                    return fail("unexpected forward arguments");
                  // A 503 still resolves. Status and body come back as a JSON object, so an error
                  // status from the backend is not a rejection.
                  return BackendResponse{503, "{\"busy\":true}"};
                }),
                resolved(R"({"status":503,"body":"{\"busy\":true}"})")},
        JobCase{"backend_request", app::backend_request, kGet,
                forward_with([](auto&&...) -> Result<BackendResponse> {
                  // A failed forward is rejected with the job's text, unchanged.
                  return fail("backend connect failed: Connection refused (os error 111)");
                }),
                rejected("backend connect failed: Connection refused (os error 111)")},
        JobCase{"backend_request", app::backend_request, kGet,
                forward_with([](auto&&...) -> Result<BackendResponse> { panic("socket gone"); }),
                rejected("proxy task panicked: socket gone")},
        JobCase{"get_backend_info", app::get_backend_info, Json::object(),
                wait_with([](const platform::AppHandle&) -> Result<BackendInfo> { return kInfo; }),
                resolved(R"({"host":"127.0.0.1","port":8123,"token":"secret","pid":77})")},
        JobCase{"get_backend_info", app::get_backend_info, Json::object(),
                wait_with([](const platform::AppHandle&) -> Result<BackendInfo> {
                  return fail("backend not ready");
                }),
                rejected("backend not ready")},
        JobCase{"get_backend_info", app::get_backend_info, Json::object(),
                wait_with([](const platform::AppHandle&) -> Result<BackendInfo> {
                  // A panic inside the wait job is rejected with its message behind the prefix
                  // "get_backend_info task panicked: ".
                  panic("lock poisoned");
                }),
                rejected("get_backend_info task panicked: lock poisoned")},
        JobCase{"restart_backend", app::restart_backend, Json::object(),
                restart_with([](const platform::AppHandle&) -> Status { return {}; }),
                resolved("null")},
        JobCase{"restart_backend", app::restart_backend, Json::object(),
                restart_with([](const platform::AppHandle&) -> Status {
                  return fail("couldn't start the backend: No such file or directory (os error 2)");
                }),
                rejected("couldn't start the backend: No such file or directory (os error 2)")},
        JobCase{"restart_backend", app::restart_backend, Json::object(),
                restart_with([](const platform::AppHandle&) -> Status {
                  // A thrown standard exception counts as a panic: the answer becomes "restart
                  // task panicked: bad state".
                  throw std::runtime_error("bad state");
                }),
                rejected("restart task panicked: bad state")}),
    [](const auto& info) { return info.param.name + "_" + std::to_string(info.index); });

// Each command gets work that cannot finish yet: forward parks its callback, and the other jobs
// block on a shared release. If a command ran its job on the caller's thread, the call would hang
// or answer before returning.
TEST(BackendCommandsCaller, NeverWaitsForTheJob) {
  testing::FakeApp app;
  auto state = std::make_shared<backend::BackendState>();
  app.states->manage(state);
  *state->info.lock() = kInfo;
  // A shared future lets every blocking job from every loop pass wait on the same single release.
  std::promise<void> release;
  auto released = release.get_future().share();

  // Declared outside the loop so the parked backend_request callback survives until the end, where
  // it is completed.
  backend::ForwardDone pending_request;
  for (Command command : {app::backend_request, app::get_backend_info, app::restart_backend}) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    BackendWork work;
    // A request the backend has not answered yet: its socket waits on the loop.
    work.forward = [&pending_request](
                       const platform::AppHandle&, const BackendInfo&, const std::string&,
                       const std::string&, const std::optional<std::string>&,
                       backend::ForwardDone done) { pending_request = std::move(done); };
    work.wait_for_info = [released](const platform::AppHandle&) -> Result<BackendInfo> {
      released.wait();
      return kInfo;
    };
    work.restart = [released](const platform::AppHandle&) -> Status {
      released.wait();
      return {};
    };
    command(app.handle, testing::make_call("cmd", kGet, responder), work);
    // The command must already have returned here, while its job is still blocked or parked, with
    // nothing recorded.
    EXPECT_TRUE(responder->answers().empty());  // returned while the job still blocks
  }
  // Releasing lets the two blocked pool jobs finish and answer their own responders.
  release.set_value();
  ASSERT_TRUE(pending_request);
  // Completing the parked callback with a 200 finishes the backend_request call too, so no job is
  // left hanging when the test ends.
  pending_request(Result<BackendResponse>(BackendResponse{200, ""}));
}

// With an empty state there is no address, so backend_request must reject synchronously and never
// start a forward.
TEST(BackendCommandsCaller, BackendRequestWithoutAddressFailsBeforeAnyJob) {
  testing::FakeApp app;
  app.states->manage(std::make_shared<backend::BackendState>());
  BackendWork work;
  std::atomic<bool> forwarded = false;
  // An atomic, so the check below stays well defined even if the slot were run on another thread.
  work.forward = [&](auto&&...) { forwarded = true; };
  auto responder = std::make_shared<testing::RecordingResponder>();
  app::backend_request(app.handle, testing::make_call("backend_request", kGet, responder), work);
  // Answered before the call returned: no waiting and no pool job.
  EXPECT_THAT(responder->answers(), ::testing::ElementsAre(rejected("backend not ready")));
  EXPECT_FALSE(forwarded);
}

}  // namespace
}  // namespace tessavo
