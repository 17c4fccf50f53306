#pragma once
// Managed state of the local engine and the records that say where it listens.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engine/engine_log_limit.hpp"
#include "platform/process.hpp"

namespace tessavo::engine {

inline constexpr const char* kEngineHost = "127.0.0.1";

// Where the running engine listens; the reply of the engine commands.
struct EngineInfo {
  std::string host = kEngineHost;
  std::uint16_t port = 0;
  bool operator==(const EngineInfo&) const = default;
};

// {"host":…,"port":…} in that order.
nlohmann::ordered_json serialize_engine_info(const EngineInfo& info);

// The content of engine-runtime.json, read by the backend.
struct EngineRuntime {
  std::string host = kEngineHost;
  std::uint16_t port = 0;
  std::string models_dir;
  std::uint32_t pid = 0;
  bool operator==(const EngineRuntime&) const = default;
};

// One compact object with the members host, port, models_dir, pid in that order.
std::string serialize_engine_runtime(const EngineRuntime& runtime);

// Accepts one JSON value followed only by blanks, tabs, carriage returns or line feeds:
// an object with all four members of the right types (unknown members ignored, a known
// member given twice refused) or an array of exactly the four values in order.
Result<EngineRuntime> parse_engine_runtime(std::string_view text);

// Managed state, created empty at start-up. Whoever holds both mutexes takes
// child_mutex first.
struct EngineState {
  std::mutex child_mutex;
  std::optional<platform::ChildProcess> child;  // guarded by child_mutex
  // An engine spawned by a start that still waits for it to listen (guarded by
  // child_mutex). Kept here rather than by the start alone, so that a stop (the quit's
  // among them) ends it too; the watcher and the reuse test never look at it.
  std::optional<platform::ChildProcess> starting;

  std::mutex info_mutex;
  std::optional<EngineInfo> info;  // guarded by info_mutex; set once the port answered

  // Held for the whole of one engine command so that starts never overlap.
  std::mutex command_mutex;

  // How many of the engine's lines go to the shell log: one limit for all its runs, so
  // that starting it again and again copies no more than one run would.
  std::shared_ptr<EngineLogLimit> log_copies = std::make_shared<EngineLogLimit>();
};

}  // namespace tessavo::engine
