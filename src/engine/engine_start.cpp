#include "engine/engine_start.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>

#include "common/file_io.hpp"
#include "common/json_nesting.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/paths.hpp"
#include "diagnostics/shell_log.hpp"
#include "engine/engine_control.hpp"
#include "engine/engine_output.hpp"
#include "engine/engine_paths.hpp"
#include "engine/engine_setup.hpp"
#include "engine/loopback.hpp"

namespace tessavo::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyLimit = 10s;
constexpr auto kConnectTimeout = 200ms;
constexpr auto kReadyPoll = 150ms;
constexpr std::size_t kStackLines = 15;

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "ollama --version" on the search path, its output read and thrown away.
bool engine_on_search_path() {
  platform::SpawnOptions probe;
  probe.program = "ollama";
  probe.args = {"--version"};
  auto child = platform::spawn_process(probe);
  if (!child) return false;
  platform::Fd out = child->take_stdout();
  platform::Fd err = child->take_stderr();
  // Drained on two threads so that neither pipe can fill up and stall the probe.
  std::jthread drain_err([&err] { platform::read_lines(err, [](std::string_view) {}); });
  platform::read_lines(out, [](std::string_view) {});
  drain_err.join();
  auto status = child->wait();
  return status && *status == 0;
}

// Counts finished output threads, so a failed start can let them write the engine's
// last words to engine.log before the tail is read.
class PumpLatch {
 public:
  void done() {
    std::scoped_lock lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  void wait_for(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
};

void start_pump(const char* name, platform::Fd pipe, fs::path log_file,
                std::shared_ptr<EngineLogLimit> copies, std::shared_ptr<PumpLatch> latch) {
  auto shared_pipe = std::make_shared<platform::Fd>(std::move(pipe));
  auto started = spawn_thread(name, [shared_pipe, log_file, copies, latch] {
    pump_engine_output(*shared_pipe, log_file, *copies);
    *shared_pipe = platform::Fd();
    latch->done();
  });
  if (started)
    started->detach();
  else
    latch->done();
}

// Reuse test: a running engine with recorded info is returned as it is; an exited one is
// released from the slot.
std::optional<EngineInfo> reuse_running_engine(EngineState& state) {
  std::scoped_lock child_lock(state.child_mutex);
  if (!state.child) return std::nullopt;
  auto status = state.child->try_wait();
  if (status && !*status) {
    std::scoped_lock info_lock(state.info_mutex);
    return state.info;
  }
  state.child.reset();
  return std::nullopt;
}

// Takes the starting engine out of its slot when it is still this start's (a stop may
// already have taken it).
std::optional<platform::ChildProcess> take_starting(EngineState& state, std::uint64_t serial) {
  std::scoped_lock lock(state.child_mutex);
  if (!state.starting || state.starting->serial() != serial) return std::nullopt;
  return std::exchange(state.starting, std::nullopt);
}

// Why the starting engine did not become ready, or nothing once it answers on its port.
// Each look at the engine is made under the slot's lock, where a stop would take it.
std::optional<std::string> wait_until_listening(EngineState& state, std::uint64_t serial,
                                                std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    {
      std::scoped_lock lock(state.child_mutex);
      if (!state.starting || state.starting->serial() != serial)
        return std::string("it was stopped before it started listening");
      // Checked after the engine went into the slot: a quit that took the slot before
      // that has set the flag already.
      if (diagnostics::APP_QUITTING.load()) return std::string("the application is quitting");
      auto status = state.starting->try_wait();
      if (status && *status)
        return "it exited immediately at launch (code " + std::to_string(**status) + ")";
    }
    if (loopback_port_answers(port, kConnectTimeout)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::string("it never started listening (timed out after 10s)");
    std::this_thread::sleep_for(kReadyPoll);
  }
}

// Records the engine that answered as the running one: moved from the starting slot,
// its runtime file written and its info stored, all under the slot's lock, so that a stop
// either comes first (and this fails) or finds everything to undo. False when a stop took
// it meanwhile or the application began to quit.
bool settle_started(EngineState& state, std::uint64_t serial, const EngineRuntime& runtime,
                    const fs::path& runtime_file) {
  std::scoped_lock lock(state.child_mutex);
  if (!state.starting || state.starting->serial() != serial) return false;
  if (diagnostics::APP_QUITTING.load()) return false;
  if (const platform::Fd out =
          platform::open_regular_file(runtime_file, O_WRONLY | O_CREAT | O_TRUNC))
    write_all(out.get(), serialize_engine_runtime(runtime));
  state.child = std::exchange(state.starting, std::nullopt);
  std::scoped_lock info_lock(state.info_mutex);
  state.info = EngineInfo{runtime.host, runtime.port};
  return true;
}

}  // namespace

std::optional<fs::path> find_engine_binary(const platform::AppHandle& app) {
  if (auto named = env_text("TESSAVO_ENGINE_BIN"); named && is_existing_file(*named))
    return fs::path(*named);
  if (auto bundled = find_resource_engine(app)) return bundled;
  if (auto data = app.shell().app_data_dir()) {
    for (const char* candidate : {"engine/ollama", "engine/bin/ollama"})
      if (is_existing_file(*data / candidate)) return *data / candidate;
  }
  if (engine_on_search_path()) return fs::path("ollama");
  return std::nullopt;
}

std::optional<std::string> context_length_from_config(std::string_view config_text) {
  auto config = parse_bounded_json(config_text);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto llm = config.find("llm");
  if (llm == config.end() || !llm->is_object()) return std::nullopt;
  auto length = llm->find("engine_context_length");
  if (length == llm->end() || !length->is_number_unsigned()) return std::nullopt;
  auto n = length->get<std::uint64_t>();
  if (n < 1) return std::nullopt;
  return std::to_string(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

Result<EngineInfo> start_engine_process(const platform::AppHandle& app) {
  auto& state = app.state<EngineState>();
  if (auto running = reuse_running_engine(state)) return *running;

  auto binary = find_engine_binary(app);
  if (!binary) {
    diagnostics::log_rust("error", "engine_spawn_failed", {{"detail", "binary not found"}});
    return fail("the built-in AI engine binary was not found");
  }
  std::string bin_text = path_text(*binary);

  EnginePaths paths = engine_paths(app);
  std::error_code ec;
  fs::create_directories(paths.home, ec);
  fs::create_directories(paths.models, ec);

  auto port = pick_free_loopback_port();
  if (!port) return fail("no free local port for the engine");

  fs::path log_dir = diagnostics::log_dir();
  fs::create_directories(log_dir, ec);
  fs::path log_file = log_dir / "engine.log";
  // Emptied of an earlier run's lines, those that wait for it too.
  diagnostics::empty_rotating_log(log_file);

  platform::SpawnOptions command;
  command.program = *binary;
  command.args = {"serve"};
  command.env_add = {{"HOME", paths.home.string()},
                     {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(*port)},
                     {"OLLAMA_MODELS", paths.models.string()},
                     {"OLLAMA_NOHISTORY", "1"}};
  if (auto data = app.shell().app_data_dir()) {
    if (auto config = read_file_bytes(*data / "config.json", kMaxSettingsFileBytes))
      if (auto length = context_length_from_config(*config))
        command.env_add.emplace_back("OLLAMA_CONTEXT_LENGTH", *length);
  }

  auto spawned = platform::spawn_process(command);
  if (!spawned) {
    diagnostics::log_rust("error", "engine_spawn_failed",
                          {{"detail", spawned.error()}, {"bin", bin_text}});
    return fail("failed to start the engine: " + spawned.error());
  }
  const auto pid = static_cast<std::uint32_t>(spawned->pid());
  const std::uint64_t serial = spawned->serial();
  auto pumps = std::make_shared<PumpLatch>();
  // Both pumps, and those of the engine's other runs, copy at most so many lines a minute.
  start_pump("engine-stdout", spawned->take_stdout(), log_file, state.log_copies, pumps);
  start_pump("engine-stderr", spawned->take_stderr(), log_file, state.log_copies, pumps);
  {
    std::scoped_lock lock(state.child_mutex);
    state.starting = std::move(*spawned);
  }

  auto not_ready = wait_until_listening(state, serial, *port);
  const EngineRuntime runtime{kEngineHost, *port, path_text(paths.models), pid};
  if (!not_ready && !settle_started(state, serial, runtime, paths.runtime_file))
    not_ready = "it was stopped before it started listening";
  if (not_ready) {
    if (auto engine = take_starting(state, serial)) {
      (void)engine->kill();
      (void)engine->wait();
    }
    const std::string error = "the built-in AI engine failed to start: " + *not_ready;
    // A start cut short by the quit is no failure worth a line.
    if (diagnostics::APP_QUITTING.load()) return fail(error);
    // The pipes close with the engine; give the pumps a moment to store its last lines.
    pumps->wait_for(2, 1s);
    std::string stack = stack_for_shell_log(last_log_lines(log_file, kStackLines));
    diagnostics::log_rust("error", "engine_spawn_failed",
                          {{"detail", *not_ready}, {"bin", bin_text}, {"stack", stack}});
    return fail(error);
  }

  diagnostics::log_rust("info", "engine_spawned",
                        {{"port", *port}, {"bin", bin_text}, {"log", path_text(log_file)}});
  if (auto watcher = spawn_thread("engine-watch", [app] { watch_engine(app); })) watcher->detach();
  return EngineInfo{kEngineHost, *port};
}

}  // namespace tessavo::engine
