#pragma once
// Stopping the engine, asking where it listens, and watching it for an unexpected exit.
#include "common/result.hpp"
#include "engine/engine_state.hpp"
#include "platform/app_handle.hpp"

namespace tessavo::engine {

// Takes the engine out of its slot, kills and waits for it, clears the info and deletes
// engine-runtime.json. Never fails; stopping an idle engine only deletes the file.
void stop_engine_process(const platform::AppHandle& app);

// The recorded info, or "engine not running". The process itself is not queried.
Result<EngineInfo> current_engine_info(const platform::AppHandle& app);

// Thread body started after each successful start: every 2 s checks the engine in the
// slot; when it has exited (and the application is not quitting) clears the info, writes
// an "engine_died" crash report and log line and emits "engine-died" with the exit code.
void watch_engine(platform::AppHandle app);

}  // namespace tessavo::engine
