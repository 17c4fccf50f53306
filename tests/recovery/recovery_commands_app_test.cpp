// The three commands as the page reaches them through the dispatcher; the bundle is
// written on the blocking pool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "commands/recording_responder.hpp"
#include "recovery/recovery_fixture.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::app {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::RecoveryFixture;
using testing::write_file;

// Adds to the recovery fixture a fake app whose state holds backend_state, so that commands go
// through invoke_handler just as the page would send them.
class RecoveryCommands : public RecoveryFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first so that the environment and folders exist before any command reads
    // them.
    RecoveryFixture::SetUp();
    // The test keeps its own pointer to the same state, so it can fill in launch details that the
    // handler then reports.
    app.states->manage(backend_state);
  }

  // Dispatches a command and requires exactly one answer to have been recorded by the time
  // invoke_handler returns.
  Answer call(const std::string& name, platform::Json args = platform::Json::object()) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    auto command = testing::make_call(name, std::move(args), responder);
    EXPECT_TRUE(invoke_handler(app.handle, command)) << name;
    const auto answers = responder->answers();
    EXPECT_EQ(answers.size(), 1u) << name << " is answered once, at once";
    // With no answer recorded, an empty Answer is returned so the test can carry on after the
    // recorded failure.
    return answers.empty() ? Answer{} : answers.front();
  }

  // A command that answers later from the blocking pool: the single answer it gives, and
  // nothing before the call returned.
  Answer call_async(const std::string& name) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    auto command = testing::make_call(name, platform::Json::object(), responder);
    EXPECT_TRUE(invoke_handler(app.handle, command)) << name;
    // Waits for the answer that comes later from the blocking pool.
    auto answer = responder->wait();
    EXPECT_TRUE(answer) << name << " was never answered";
    // Catches a second answer arriving after the first.
    EXPECT_EQ(responder->answers().size(), 1u) << name;
    return answer.value_or(Answer{});
  }

  testing::FakeApp app;
  std::shared_ptr<backend::BackendState> backend_state = std::make_shared<backend::BackendState>();
};

// `args` is the command's whole argument object; `lines` is the number of tail lines expected
// back.
struct LinesCase {
  const char* what;
  platform::Json args;
  std::optional<std::size_t> lines;  // none: the call is refused
};

class RecoveryInfoLines : public RecoveryCommands,
                          public ::testing::WithParamInterface<LinesCase> {};

TEST_P(RecoveryInfoLines, ReadsTheCountOrRefusesTheCall) {
  const auto& c = GetParam();
  std::string log;
  // 600 numbered lines, so every count checked below fits in the log.
  for (int i = 1; i <= 600; ++i) log += std::to_string(i) + "\n";
  write_file(logs / "backend.log", log);
  const auto answer = call("recovery_info", c.args);
  if (!c.lines) {
    EXPECT_FALSE(answer.resolved) << c.what;
    EXPECT_TRUE(answer.text.starts_with("invalid args `lines` for command `recovery_info`: "))
        << answer.text;
    return;
  }
  ASSERT_TRUE(answer.resolved) << c.what << ": " << answer.text;
  const auto reply = nlohmann::json::parse(answer.text);
  const auto tail = reply["logs"][0]["tail"].get<std::string>();
  // An empty tail is zero lines; otherwise the count is the number of line feeds plus one, since
  // the tail has no trailing line feed.
  const auto count = tail.empty() ? 0 : std::count(tail.begin(), tail.end(), '\n') + 1;
  EXPECT_EQ(static_cast<std::size_t>(count), *c.lines) << c.what;
  // Whatever the count, the tail must end at the log's last line.
  EXPECT_TRUE(tail.ends_with("600") || *c.lines == 0) << c.what;
}

// Absent and null both mean the default of 30, 1000 is held to 500, and a negative, fractional or
// text count refuses the call.
INSTANTIATE_TEST_SUITE_P(Args, RecoveryInfoLines,
                         ::testing::Values(LinesCase{"absent", platform::Json::object(), 30},
                                           LinesCase{"null", {{"lines", nullptr}}, 30},
                                           LinesCase{"zero", {{"lines", 0}}, 0},
                                           LinesCase{"thousand", {{"lines", 1000}}, 500},
                                           LinesCase{"negative", {{"lines", -1}}, std::nullopt},
                                           LinesCase{"fraction", {{"lines", 2.5}}, std::nullopt},
                                           LinesCase{"text", {{"lines", "10"}}, std::nullopt}),
                         [](const auto& info) { return testing::case_name(info.param.what); });

// A launch is set but no child is held, so the backend is reported as not alive while its launch
// is still named.
TEST_F(RecoveryCommands, RecoveryInfoReportsTheHeldBackend) {
  *backend_state->launch.lock() = backend::LaunchConfig{
      .runtime_file = root / "rt.json", .data_dir = root, .plan = backend::PythonPlan{"python3"}};
  const auto reply = nlohmann::ordered_json::parse(call("recovery_info").text);
  EXPECT_EQ(reply["backend_alive"], false);
  EXPECT_EQ(reply["launch"], "python:python3");
  EXPECT_EQ(reply["config_dir"], config.string());
  // No backend.log was written, so the first tail is reported as absent.
  EXPECT_EQ(reply["logs"][0]["present"], false);
}

TEST_F(RecoveryCommands, ResetAppConfigRepliesWithItsResult) {
  write_file(config / "mcp-tokens.json", "{}");
  const auto answer = call("reset_app_config");
  ASSERT_TRUE(answer.resolved) << answer.text;
  // Only the tokens file exists, and with no config.json the backup is null.
  EXPECT_EQ(answer.text, R"({"backup":null,"removed":["mcp-tokens.json"]})");
}

TEST_F(RecoveryCommands, ExportDiagnosticsBundleRepliesWithThePath) {
  // The bundle is expected in this folder under HOME.
  fs::create_directories(home / "Downloads");
  const auto answer = call_async("export_diagnostics_bundle");
  ASSERT_TRUE(answer.resolved) << answer.text;
  const auto path = nlohmann::json::parse(answer.text).get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), home / "Downloads");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(RecoveryCommands, ExportDiagnosticsBundleErrorIsPassedOnUnchanged) {
  // With the config folder gone, the zip cannot be created, and the error text must reach the page
  // as the rejection.
  fs::remove_all(config);
  const auto answer = call_async("export_diagnostics_bundle");
  EXPECT_EQ(answer, testing::rejected("create zip: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace tessavo::app
