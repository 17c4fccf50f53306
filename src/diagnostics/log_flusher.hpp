#pragma once
// The thread that writes the log lines left waiting while another program held a lock,
// once nobody else will: started when first needed, it tries every few milliseconds while
// any wait, and sleeps otherwise.
#include <chrono>

namespace tessavo::diagnostics {

inline constexpr std::chrono::milliseconds kLogFlusherInterval{4};

// Asks the flusher to try again soon, starting it in this process when it is not running.
void wake_log_flusher();

// Tries to write what waits for every log (rotating_log.cpp): all of it, or only the lines
// a held lock kept back. Whether lines still wait that a later try could write.
bool write_every_pending_log(bool only_to_retry);

}  // namespace tessavo::diagnostics
