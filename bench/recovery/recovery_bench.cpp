// recovery_info over a 1 MB and a 2 GB backend.log in one run: both medians and their
// ratio. The 2 GB log is sparse except for its last megabyte of real lines, so it takes
// a moment to make and no disk space, yet a reader that read it whole would pay for all
// of it. RUNS sets the number of calls per size (default 200).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/recovery.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Whole log lines filling at most `bytes`.
std::string log_lines(std::uint64_t bytes) {
  std::string text;
  for (int i = 0;; ++i) {
    const auto line = "2026-12-13T07:54:42.123Z INFO backend.server request " + std::to_string(i) +
                      " handled in 3 ms: GET /sessions?limit=50 -> 200\n";
    if (text.size() + line.size() > bytes) return text;
    text += line;
  }
}

// `total` bytes whose last megabyte is real lines and the rest a hole.
void write_log(const fs::path& path, std::uint64_t total) {
  const auto tail = log_lines(kMiB);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(total - tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(total - tail.size())) !=
          static_cast<ssize_t>(tail.size())) {
    std::perror("writing the log");
    std::exit(1);
  }
  ::close(fd);
}

double median_micros(std::optional<std::uint64_t> lines, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto info = tessavo::diagnostics::recovery_info({}, lines);
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!info.logs[0].present) {
      std::fprintf(stderr, "backend.log was not read\n");
      std::exit(1);
    }
    samples.push_back(took);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  const char* runs_env = std::getenv("RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 200;
  char pattern[] = "/tmp/tessavo-bench-recovery-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("TESSAVO_CONFIG", (root / "config.json").c_str(), 1);
  ::setenv("TESSAVO_LOG_DIR", root.c_str(), 1);
  std::ofstream(root / "rust-shell.jsonl") << log_lines(64 * 1024);

  std::printf("recovery_info, %d calls per size (median)\n", runs);
  for (std::optional<std::uint64_t> lines :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(500)}) {
    write_log(root / "backend.log", kMiB);
    const double small = median_micros(lines, runs);
    write_log(root / "backend.log", 2048 * kMiB);
    const double large = median_micros(lines, runs);
    std::printf(
        "lines %-4s  1 MB backend.log: %8.1f us   2 GB backend.log: %8.1f us   ratio %.2f\n",
        lines ? std::to_string(*lines).c_str() : "30", small, large, large / small);
  }
  fs::remove_all(root);
  return 0;
}
