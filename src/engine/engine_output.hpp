#pragma once
// The engine's output: every line goes to engine.log, the notable ones to the shell log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace tessavo::engine {

// "error", "warn", or nothing for a line that is not worth a shell log line.
std::optional<std::string_view> classify_engine_line(std::string_view line);

// Body of one output thread: reads `pipe` to its end, appending each line to `log_file`
// and logging the classified ones as "engine_log". A line that is not valid UTF-8 is
// converted with replacement characters so that the pipe keeps being drained.
void pump_engine_output(const platform::Fd& pipe, const std::filesystem::path& log_file);

// The last `count` lines of a log file in file order joined with "\n"; empty when the
// file cannot be read as UTF-8 text.
std::string last_log_lines(const std::filesystem::path& file, std::size_t count);

}  // namespace tessavo::engine
