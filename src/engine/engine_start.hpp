#pragma once
// Starting the engine on a free loopback port and waiting until it answers there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engine/engine_state.hpp"
#include "platform/app_handle.hpp"

namespace tessavo::engine {

// The engine executable, first hit wins: TESSAVO_ENGINE_BIN, the resources, the data
// directory's engine/ and engine/bin/, then "ollama" on the search path when its
// "--version" succeeds.
std::optional<std::filesystem::path> find_engine_binary(const platform::AppHandle& app);

// OLLAMA_CONTEXT_LENGTH from the text of the backend's config.json: llm.engine_context_length
// when it is an integer of at least 1, capped at 4294967295.
std::optional<std::string> context_length_from_config(std::string_view config_text);

// Reuses a running engine with recorded info, else finds, spawns and waits up to 10 s for
// the engine; on success records it and starts its watcher.
Result<EngineInfo> start_engine_process(const platform::AppHandle& app);

}  // namespace tessavo::engine
