// Starting the stand-in engine: the environment it gets, what is recorded, the reuse of a
// running engine and every way a start fails.
#include "engine/engine_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <vector>

#include "common/text.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine/engine_output.hpp"
#include "engine/engine_paths.hpp"
#include "engine/loopback.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

// Points TESSAVO_ENGINE_BIN at kStandinEngine and STANDIN_ENGINE_RECORD at a file in the scratch
// root, so that each start launches that binary and the test can read back the arguments,
// environment and pid it ran with.
class EngineStart : public EngineEnv {
 protected:
  void SetUp() override {
    // The base SetUp runs first because it unsets both variables; setting them before it would
    // leave the start with no binary.
    EngineEnv::SetUp();
    ::setenv("TESSAVO_ENGINE_BIN", kStandinEngine.c_str(), 1);
    ::setenv("STANDIN_ENGINE_RECORD", record_file().c_str(), 1);
  }
  fs::path record_file() const { return root / "engine-record.json"; }
  // The engine writes its record only after launch, so this waits up to 5s for a non-empty file;
  // parsing a missing or empty file would throw instead of failing the check.
  nlohmann::json record() const {
    eventually([&] { return fs::exists(record_file()) && fs::file_size(record_file()) > 0; }, 5s);
    return nlohmann::json::parse(read_file(record_file()));
  }
  std::string engine_log() const { return read_file(logs / "engine.log"); }
};

// The context length is written as a JSON number, the only form that reaches the engine's
// environment (compare the string case in the next test).
TEST_F(EngineStart, StartsOnAFreeLoopbackPortAndRecordsIt) {
  write_file(data / "config.json", R"({"llm":{"engine_context_length":8192}})");
  auto info = engine::start_engine_process(app.handle);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_TRUE(engine::loopback_port_answers(info->port, 1s));
  // The running engine's info must match what the start returned, port included.
  EXPECT_EQ(engine::current_engine_info(app.handle), *info);

  auto paths = engine::engine_paths(app.handle);
  EXPECT_TRUE(fs::is_directory(paths.home));
  EXPECT_TRUE(fs::is_directory(paths.models));
  auto pid = engine_pid();
  ASSERT_TRUE(pid);
  // The runtime file holds exactly the serialized host, port, models folder and pid, the pid
  // narrowed to 32 bits as the record type takes it.
  EXPECT_EQ(read_file(paths.runtime_file),
            engine::serialize_engine_runtime({"127.0.0.1", info->port, path_text(paths.models),
                                              static_cast<std::uint32_t>(*pid)}));

  auto seen = record();
  // The engine is run with the single argument "serve" and nothing else.
  EXPECT_EQ(seen["argv"], nlohmann::json::array({"serve"}));
  EXPECT_EQ(seen["env"]["HOME"], paths.home.string());
  EXPECT_EQ(seen["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(info->port));
  EXPECT_EQ(seen["env"]["OLLAMA_MODELS"], paths.models.string());
  EXPECT_EQ(seen["env"]["OLLAMA_NOHISTORY"], "1");
  // The numeric setting 8192 arrives as the text "8192", as every environment value must.
  EXPECT_EQ(seen["env"]["OLLAMA_CONTEXT_LENGTH"], "8192");

  auto spawned = events_named("engine_spawned");
  // Exactly one spawn line per start.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["level"], "info");
  EXPECT_EQ(spawned[0]["fields"]["port"], info->port);
  EXPECT_EQ(spawned[0]["fields"]["bin"], kStandinEngine.string());
  EXPECT_EQ(spawned[0]["fields"]["log"], (logs / "engine.log").string());

  // Both pipes reach engine.log; the warning and error lines reach the shell log.
  EXPECT_TRUE(eventually([&] {
    auto text = engine_log();
    return text.find("Listening on") != std::string::npos &&
           text.find("Generating new private key") != std::string::npos;
  }));
  // Both a warn-level and an error-level engine_log line must appear; they may arrive after the
  // start returns, so this polls.
  EXPECT_TRUE(eventually([&] {
    bool warn = false, error = false;
    for (auto& line : events_named("engine_log")) {
      warn |= line["level"] == "warn";
      error |= line["level"] == "error";
    }
    return warn && error;
  }));
}

// A quoted "8192" is a string, not a number, so the variable is left out rather than passed.
TEST_F(EngineStart, ContextLengthIsLeftUnsetWithoutAUsableSetting) {
  write_file(data / "config.json", R"({"llm":{"engine_context_length":"8192"}})");
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  EXPECT_FALSE(record()["env"].contains("OLLAMA_CONTEXT_LENGTH"));
}

TEST_F(EngineStart, AStartWhileRunningReturnsTheSameEngineAndLeavesItsLogAlone) {
  auto first = engine::start_engine_process(app.handle);
  ASSERT_TRUE(first) << first.error();
  // Waiting for this late startup line means the engine has finished writing at launch, so the
  // snapshot below cannot change on its own and any difference comes from the second start.
  ASSERT_TRUE(
      eventually([&] { return engine_log().find("inference compute") != std::string::npos; }));
  std::string log_before = engine_log();
  auto pid = engine_pid();

  // A start while an engine runs must return the same info, keep the same pid, leave engine.log
  // untouched and log no second spawn.
  auto second = engine::start_engine_process(app.handle);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(engine_pid(), pid);
  EXPECT_EQ(engine_log(), log_before);
  EXPECT_EQ(events_named("engine_spawned").size(), 1u);
}

TEST_F(EngineStart, AnExitedEngineInTheSlotIsReplaced) {
  auto first = engine::start_engine_process(app.handle);
  ASSERT_TRUE(first);
  auto pid = *engine_pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  // Started again before a watcher pass could notice the death.
  auto second = engine::start_engine_process(app.handle);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(engine_pid(), pid);
  // The dead child is not reused: a new pid and a second spawn line.
  EXPECT_EQ(events_named("engine_spawned").size(), 2u);
}

TEST_F(EngineStart, ExitAtLaunchReportsTheCodeAndTheLogTail) {
  ::setenv("STANDIN_ENGINE_EXIT_AT_LAUNCH", "3", 1);
  ::setenv("STANDIN_ENGINE_LOG_LINES", "40", 1);
  auto info = engine::start_engine_process(app.handle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(),
            "the built-in AI engine failed to start: it exited immediately at launch (code 3)");

  auto failed = events_named("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["source"], "rust");
  EXPECT_EQ(failed[0]["fields"]["detail"], "it exited immediately at launch (code 3)");
  EXPECT_EQ(failed[0]["fields"]["bin"], kStandinEngine.string());
  std::string stack = failed[0]["fields"]["stack"];
  EXPECT_EQ(std::count(stack.begin(), stack.end(), '\n'), 14);
  EXPECT_NE(stack.find("line 40"), std::string::npos);
  EXPECT_NE(stack.find("address already in use"), std::string::npos);

  // A failed start leaves no child, no engine info and no runtime file behind.
  EXPECT_FALSE(engine_pid());
  EXPECT_EQ(engine::current_engine_info(app.handle).error(), "engine not running");
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
}

// An engine that prints lines of 64 KiB of control characters (each written out in the
// shell log as six bytes) and exits: its failure keeps its fields, and its stack, the newest
// of those lines cut as an engine line is quoted, takes a few KiB of the shell log.
TEST_F(EngineStart, AFailedStartOfControlCharactersTakesLittleOfTheShellLog) {
  ::setenv("STANDIN_ENGINE_CONTROL_LINES", "15", 1);
  auto info = engine::start_engine_process(app.handle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(),
            "the built-in AI engine failed to start: it exited immediately at launch (code 1)");
  auto failed = events_named("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string stack = failed[0]["fields"]["stack"];
  // The stack is measured as it is written in the shell log, escapes included, so lines of control
  // characters cannot exceed kStackWrittenBytes.
  EXPECT_LE(diagnostics::compact_json(stack).size(), engine::kStackWrittenBytes);
  // The newest line is cut, and the cut is marked by an ellipsis after its last 100 kept bytes.
  EXPECT_TRUE(stack.ends_with(std::string(100, '\x01') + "\u2026"));
  EXPECT_EQ(failed[0]["fields"]["detail"], "it exited immediately at launch (code 1)");
  EXPECT_EQ(failed[0]["fields"]["bin"], kStandinEngine.string());
  // engine.log keeps all of it.
  EXPECT_GT(fs::file_size(logs / "engine.log"), 15u * 64 * 1024);
  EXPECT_LT(fs::file_size(logs / "rust-shell.jsonl"), 8u * 1024);
}

// Starts that fail one after another share one limit on the engine's lines in the shell
// log: more starts copy no more than one would.
TEST_F(EngineStart, FailedStartsShareTheLimitOnTheEnginesLines) {
  ::setenv("STANDIN_ENGINE_EXIT_AT_LAUNCH", "3", 1);
  // Each start prints three notable lines: a warning and two errors.
  constexpr int kStarts = 9;
  // Nine starts at three notable lines each give 27 lines in all.
  for (int i = 0; i < kStarts; ++i) ASSERT_FALSE(engine::start_engine_process(app.handle));
  const auto counted = [&] {
    std::size_t count = 0;
    for (const auto& line : events_named("engine_log_suppressed"))
      count += line["fields"]["count"].get<std::size_t>();
    return count;
  };
  // Every line past kLinesPerWindow must be counted as suppressed: 27 minus the window.
  // Suppression counts may be written after the last start returns, hence the 5s wait.
  EXPECT_TRUE(eventually(
      [&] { return counted() == 3u * kStarts - engine::EngineLogLimit::kLinesPerWindow; }, 5s))
      << counted();
  // Only kLinesPerWindow engine_log lines across all nine starts, so the limit is not reset by a
  // new start.
  EXPECT_EQ(events_named("engine_log").size(), engine::EngineLogLimit::kLinesPerWindow);
}

// FIFOs in place of engine.log and engine-runtime.json hold up neither the start nor its
// record: the engine starts and runs, and the FIFOs are left as they are.
TEST_F(EngineStart, FifosInPlaceOfItsFilesDoNotHoldTheStart) {
  // mkfifo does not create parent folders; the data folder already exists from the base SetUp.
  fs::create_directories(logs);
  const fs::path fifos[] = {logs / "engine.log", data / "engine-runtime.json"};
  for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The start runs on its own thread so that a start blocked opening a FIFO with no reader shows
  // up as a timeout instead of hanging the test.
  auto started =
      std::async(std::launch::async, [&] { return engine::start_engine_process(app.handle); });
  if (started.wait_for(20s) != std::future_status::ready) {
    // Readers free a start that waits for one, so that the test fails rather than hangs.
    std::vector<platform::Fd> readers;
    for (const auto& fifo : fifos)
      readers.emplace_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    started.wait();
    FAIL() << "the start waited on a FIFO";
  }
  const auto info = started.get();
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(engine::loopback_port_answers(info->port, 1s));
  // The start must not replace either FIFO with a regular file.
  for (const auto& fifo : fifos) EXPECT_TRUE(fs::is_fifo(fifo)) << fifo;
}

TEST_F(EngineStart, AnEngineThatNeverListensIsKilledAfterTenSeconds) {
  ::setenv("STANDIN_ENGINE_NEVER_LISTEN", "1", 1);
  auto info = engine::start_engine_process(app.handle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(),
            "the built-in AI engine failed to start: it never started listening (timed out after "
            "10s)");
  // After a failed start the child slot is empty, so the record is the only place left to find the
  // pid, and that process must be gone.
  EXPECT_FALSE(process_alive(record()["pid"].get<pid_t>()));
  auto failed = events_named("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The stack carries the warning lines the engine printed while it never listened.
  EXPECT_NE(failed[0]["fields"]["stack"].get<std::string>().find("level=WARN"), std::string::npos);
  EXPECT_FALSE(engine_pid());
}

TEST_F(EngineStart, NoExecutableAnywhere) {
  ::unsetenv("TESSAVO_ENGINE_BIN");
  auto info = engine::start_engine_process(app.handle);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "the built-in AI engine binary was not found");
  auto failed = events_named("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  // With no binary there is no path to report, so detail is the only field.
  EXPECT_EQ(failed[0]["fields"], nlohmann::json({{"detail", "binary not found"}}));
}

TEST_F(EngineStart, AnExecutableThatCannotRunFailsTheSpawn) {
  // A plain-text file without execute permission: it is found, but it cannot be run.
  write_file(root / "not-executable", "plain text");
  ::setenv("TESSAVO_ENGINE_BIN", (root / "not-executable").c_str(), 1);
  auto info = engine::start_engine_process(app.handle);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("failed to start the engine: ")) << info.error();
  auto failed = events_named("engine_spawn_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["bin"], (root / "not-executable").string());
  // The user-facing error is the fixed prefix followed by the logged detail.
  EXPECT_EQ("failed to start the engine: " + failed[0]["fields"]["detail"].get<std::string>(),
            info.error());
}

TEST_F(EngineStart, EachStartEmptiesTheEngineLog) {
  write_file(logs / "engine.log", "old run\n");
  ASSERT_TRUE(engine::start_engine_process(app.handle));
  // The new engine's late startup line shows that it has written to the log, and the old contents
  // must already be gone.
  ASSERT_TRUE(
      eventually([&] { return engine_log().find("inference compute") != std::string::npos; }));
  EXPECT_EQ(engine_log().find("old run"), std::string::npos);
}

TEST_F(EngineStart, StopKillsTheEngineAndForgetsIt) {
  auto info = engine::start_engine_process(app.handle);
  ASSERT_TRUE(info);
  auto pid = *engine_pid();
  // The stop kills the engine, empties the slot, clears the info and deletes the runtime file.
  engine::stop_engine_process(app.handle);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(engine_pid());
  EXPECT_EQ(engine::current_engine_info(app.handle).error(), "engine not running");
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
  // A second stop finds nothing to do.
  engine::stop_engine_process(app.handle);
  EXPECT_FALSE(engine_pid());
}

// With no engine, a stop only removes a leftover runtime file and writes nothing to the shell log.
TEST_F(EngineStart, StoppingAnIdleEngineOnlyDeletesTheRecord) {
  write_file(data / "engine-runtime.json", "left over");
  engine::stop_engine_process(app.handle);
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace tessavo::testing
