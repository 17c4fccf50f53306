// The engine commands as the page calls them: answered off the calling thread, one at a
// time, with the documented replies.
#include <future>

#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

// Captures how a command is answered so the test thread can wait for it. Both resolve and reject
// go through settle: resolve stores the compact JSON dump and reject stores the error text.
class RecordingResponder : public platform::Responder {
 public:
  void resolve(platform::Json value) override { settle({true, value.dump()}); }
  void reject(std::string error) override { settle({false, error}); }
  // (resolved, reply text): the JSON dump of a value, or the error text.
  std::pair<bool, std::string> reply(std::chrono::seconds limit = 20s) {
    // A promise hands out its future only once, so reply may be called only once per responder.
    auto future = promise_.get_future();
    // A handler that never answers gives {false, "<no reply>"}, which fails the comparison instead
    // of hanging the test.
    if (future.wait_for(limit) != std::future_status::ready) return {false, "<no reply>"};
    return future.get();
  }

 private:
  // Only the first answer fulfils the promise, since setting a promise's value twice throws. Every
  // later answer is still counted in replies, so a test can see that a command was answered twice.
  void settle(std::pair<bool, std::string> outcome) {
    std::scoped_lock lock(mutex_);
    ++replies;
    if (replies == 1) promise_.set_value(std::move(outcome));
  }
  std::mutex mutex_;
  std::promise<std::pair<bool, std::string>> promise_;

 public:
  int replies = 0;
};

class EngineCommands : public EngineEnv {
 protected:
  // Points the engine search at kStandinEngine, so that each start command in these tests finds an
  // executable. A test may unset this or add variables of its own before calling.
  void SetUp() override {
    EngineEnv::SetUp();
    ::setenv("TESSAVO_ENGINE_BIN", kStandinEngine.c_str(), 1);
  }
  // Dispatches the command with an empty argument object and returns at once, without waiting for
  // the answer. invoke_handler must report that it took the command; the reply comes later through
  // the responder.
  std::shared_ptr<RecordingResponder> call(const char* name) {
    auto responder = std::make_shared<RecordingResponder>();
    platform::CommandCall command{name, platform::Json::object(), "main", true, responder};
    EXPECT_TRUE(app::invoke_handler(app.handle, command));
    return responder;
  }
  std::string port_reply(std::uint16_t port) {
    return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}";
  }
};

TEST_F(EngineCommands, InfoBeforeAnyStartFails) {
  EXPECT_EQ(call("get_engine_info")->reply(),
            std::make_pair(false, std::string("engine not running")));
}

TEST_F(EngineCommands, StartInfoStopAndStopAgain) {
  auto started = call("start_engine")->reply();
  ASSERT_TRUE(started.first) << started.second;
  // The port is read back from the reply and then used to rebuild the expected text. This checks
  // the member order and the compact form without fixing a port.
  auto port = nlohmann::json::parse(started.second)["port"].get<std::uint16_t>();
  EXPECT_EQ(started.second, port_reply(port));
  EXPECT_EQ(call("get_engine_info")->reply(), std::make_pair(true, port_reply(port)));
  EXPECT_EQ(call("stop_engine")->reply(), std::make_pair(true, std::string("null")));
  // Stopping when nothing runs still resolves with null, so a repeated stop never fails.
  EXPECT_EQ(call("stop_engine")->reply(), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("get_engine_info")->reply(),
            std::make_pair(false, std::string("engine not running")));
}

TEST_F(EngineCommands, AStartDoesNotHoldUpTheCaller) {
  ::setenv("STANDIN_ENGINE_NEVER_LISTEN", "1", 1);
  auto before = std::chrono::steady_clock::now();
  auto responder = call("start_engine");
  // The dispatcher hands the wait to the pool and returns at once.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  auto reply = responder->reply();
  EXPECT_EQ(reply, std::make_pair(false, std::string("the built-in AI engine failed to start: it "
                                                     "never started listening (timed out after "
                                                     "10s)")));
}

TEST_F(EngineCommands, ConcurrentStartsShareOneEngine) {
  // Both starts are issued before either is answered. They must end with the same reply, a single
  // engine_spawned event, and exactly one answer on each responder.
  auto first = call("start_engine");
  auto second = call("start_engine");
  auto a = first->reply();
  auto b = second->reply();
  ASSERT_TRUE(a.first) << a.second;
  EXPECT_EQ(a, b);
  EXPECT_EQ(events_named("engine_spawned").size(), 1u);
  EXPECT_EQ(first->replies, 1);
  EXPECT_EQ(second->replies, 1);
}

TEST_F(EngineCommands, RestartReplacesARunningEngine) {
  ASSERT_TRUE(call("start_engine")->reply().first);
  auto old_pid = *engine_pid();
  // A restart must end the old process, start a new one whose reply matches the next info reply,
  // and log a second spawn event.
  auto restarted = call("restart_engine")->reply();
  ASSERT_TRUE(restarted.first) << restarted.second;
  EXPECT_FALSE(process_alive(old_pid));
  EXPECT_NE(engine_pid(), old_pid);
  EXPECT_EQ(call("get_engine_info")->reply(), restarted);
  EXPECT_EQ(events_named("engine_spawned").size(), 2u);
}

TEST_F(EngineCommands, RestartWithoutAnEngineStartsOne) {
  auto restarted = call("restart_engine")->reply();
  EXPECT_TRUE(restarted.first) << restarted.second;
}

TEST_F(EngineCommands, StartErrorsReachThePageUnchanged) {
  ::unsetenv("TESSAVO_ENGINE_BIN");
  EXPECT_EQ(call("start_engine")->reply(),
            std::make_pair(false, std::string("the built-in AI engine binary was not found")));
  ::setenv("TESSAVO_ENGINE_BIN", kStandinEngine.c_str(), 1);
  ::setenv("STANDIN_ENGINE_EXIT_AT_LAUNCH", "3", 1);
  EXPECT_EQ(call("restart_engine")->reply(),
            std::make_pair(false, std::string("the built-in AI engine failed to start: it exited "
                                              "immediately at launch (code 3)")));
}

}  // namespace
}  // namespace tessavo::testing
