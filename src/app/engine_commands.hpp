#pragma once
// The engine commands of the page: start_engine, stop_engine, restart_engine and
// get_engine_info. An engine start can take ten seconds, so each runs on the blocking
// pool, never on the main loop, and they run one at a time: a second call waits for the
// first. A running engine with recorded info is reused by a start.
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

// Each takes the call's responder and answers it exactly once from a pool thread.
void start_engine_command(const platform::AppHandle& app, platform::CommandCall call);
void stop_engine_command(const platform::AppHandle& app, platform::CommandCall call);
void restart_engine_command(const platform::AppHandle& app, platform::CommandCall call);
void get_engine_info_command(const platform::AppHandle& app, platform::CommandCall call);

}  // namespace tessavo::app
