#pragma once
// The lines of one log that could not be written at once, in order and within a bound,
// with the counts of those left out at their place among them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>

namespace tessavo::diagnostics {

enum class LeftOutReason;

inline constexpr std::size_t kLeftOutReasons = 3;
using LeftOutCounts = std::array<std::uint64_t, kLeftOutReasons>;

inline constexpr std::uintmax_t kNoRotation = std::numeric_limits<std::uintmax_t>::max();

// What is written in one go: the notes of the lines left out just before, then whole
// lines, each ended by "\n".
struct PendingBatch {
  LeftOutCounts left_out{};
  std::string lines;
  // The file is rotated first when it is longer than this (a header that starts a log
  // afresh).
  std::uintmax_t rotate_above = kNoRotation;
};

class PendingLines {
 public:
  explicit PendingLines(std::size_t most_bytes) : most_(most_bytes) {}

  bool empty() const { return pieces_.empty(); }

  // `text` and "\n" behind the lines waiting; or, when it would take them past the bound,
  // one more line left out (another program held the lock), counted at its place.
  void push(std::string_view text, std::uintmax_t rotate_above = kNoRotation);

  // The first lines waiting, up to a few tens of KiB of them (or one longer line), up to
  // the next count of lines left out or the next rotation. Taken out, but still held
  // against the bound until one of the three calls below settles it.
  PendingBatch take();

  // The batch taken was written whole (or lost: nothing here is a file).
  void done() { in_flight_ = 0; }

  // The batch taken, or what was not written of it, back in front of the rest: its counts
  // go with the lines that follow them.
  void put_back(PendingBatch batch);

  // The lines of the batch taken, which the log could not take, counted in their place.
  void count_back(PendingBatch batch, LeftOutReason reason);

  // Drops every line and count waiting.
  void clear() {
    pieces_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<PendingBatch> pieces_;
  std::size_t bytes_ = 0;      // the lines waiting, and what each piece costs besides
  std::size_t in_flight_ = 0;  // what the batch taken holds of the bound
  std::size_t most_;
};

}  // namespace tessavo::diagnostics
