#pragma once
// The engine's output: every line goes to engine.log, the notable ones to the shell log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/rotating_log.hpp"
#include "engine/engine_log_limit.hpp"
#include "platform/process.hpp"

namespace tessavo::engine {

// "error", "warn", or nothing for a line that is not worth a shell log line.
std::optional<std::string_view> classify_engine_line(std::string_view line);

// How much of one engine line an "engine_log" line quotes.
inline constexpr std::size_t kEngineLogDetailChars = 1000;

// Body of one output thread: reads `pipe` to its end, appending each line to `log_file`
// (rotated when a line would take it past `file_limit` bytes) and logging the classified
// ones as "engine_log" as far as `copies`, shared by the pumps of every run, allows; the
// lines it leaves out are counted in "engine_log_suppressed" lines. A line that is not
// valid UTF-8 is converted with replacement characters so that the pipe keeps being
// drained.
void pump_engine_output(const platform::Fd& pipe, const std::filesystem::path& log_file,
                        EngineLogLimit& copies,
                        std::uintmax_t file_limit = diagnostics::kRotatingLogLimit);

// The last `count` lines of a log file in file order joined with "\n"; empty when the
// file cannot be read as UTF-8 text.
std::string last_log_lines(const std::filesystem::path& file, std::size_t count);

// How much of the shell log a failed start's "stack" may take as written there, escapes
// included (a control character is written as six bytes).
inline constexpr std::size_t kStackWrittenBytes = 4 * 1024;

// `lines` (joined with "\n") as a failed start's "stack" in the shell log: each line cut as
// an "engine_log" line quotes it, and then only the newest part that takes at most
// kStackWrittenBytes as a JSON string, after "…" when some was left out. However the
// engine fails, it cannot make its failure's line long.
std::string stack_for_shell_log(std::string_view lines);

}  // namespace tessavo::engine
