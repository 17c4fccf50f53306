#pragma once
// What the writers of this process share about one log file: whose turn it is, and the
// lines that wait for it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics/pending_log_lines.hpp"
#include "diagnostics/rotating_log.hpp"

namespace tessavo::diagnostics {

// The writers of this process take turns at a log (`writing`), so that the file's lock is
// contended only by other processes; a writer that finds the turn taken leaves its line in
// `pending` for the one whose turn it is.
struct LogPathState {
  explicit LogPathState(std::filesystem::path log) : path(std::move(log)) {}
  const std::filesystem::path path;
  std::mutex mutex;  // guards what follows; never held while the file is looked at or written
  bool writing = false;
  PendingLines pending{kPendingLogBytes};
  // The last try left lines that a later one can write (a lock was held, or the writer
  // took only so many along): the log's flusher goes on with them.
  bool retry = false;
  // The process whose flusher thread serves the log, while one does (a forked child has
  // none until it starts its own).
  pid_t flusher_in = 0;
  // How the flusher writes the lines waiting: as the writers that left them would.
  std::uintmax_t limit = kRotatingLogLimit;
  LeftOutNote note;
};

// One state per path for the life of the process.
std::shared_ptr<LogPathState> log_path_state(const std::filesystem::path& path);

// The state of every log written so far.
std::vector<std::shared_ptr<LogPathState>> every_log();

}  // namespace tessavo::diagnostics
