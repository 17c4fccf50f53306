// What one log line costs: a batch of lines through a writer that keeps its handle (as a
// child's output pump writes) and through the shell's log (a writer per line: open, write,
// close), in a fresh folder on the temporary file system. Prints one JSON object of
// nanoseconds per line per case; run.py runs it round after round beside a baseline.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "diagnostics/rotating_log.hpp"
#include "diagnostics/shell_log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

template <typename Write>
double nanos_per_line(int lines, Write write) {
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) write(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lines;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 20'000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::max(1, std::atoi(argv[i + 1]));
  char pattern[] = "/tmp/tessavo-bench-log-line-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("TESSAVO_LOG_DIR", root.c_str(), 1);

  // A line of about 200 bytes, as the stand-ins print.
  const std::string text =
      "2026-12-13T07:54:42.123Z INFO backend.server request handled in 3 ms: " +
      std::string(120, '.') + "|";
  tessavo::diagnostics::RotatingLog kept(root / "backend.log");
  const double kept_ns = nanos_per_line(lines, [&](int) { kept.append(text); });
  const double shell_ns = nanos_per_line(lines, [&](int i) {
    tessavo::diagnostics::log_rust("info", "bench_line",
                                   {{"i", i}, {"pad", std::string(120, 'p')}});
  });
  std::printf("{\"kept\": %.1f, \"shell\": %.1f}\n", kept_ns, shell_ns);
  fs::remove_all(root);
  return 0;
}
