#pragma once
// The log lines that a held lock kept back are written as soon as it is let go of, without
// waiting for a further line: by a thread of the log's own, started when first needed,
// that waits for the lock and ends once nothing waits.
#include <memory>

namespace tessavo::diagnostics {

struct LogPathState;

// Starts the log's flusher in this process, unless one runs.
void start_log_flusher(const std::shared_ptr<LogPathState>& state);

}  // namespace tessavo::diagnostics
