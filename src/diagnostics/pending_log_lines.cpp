#include "diagnostics/pending_log_lines.hpp"

#include <algorithm>
#include <utility>

#include "diagnostics/rotating_log.hpp"

namespace tessavo::diagnostics {

namespace {

// Lines are joined into pieces of up to this many bytes, each written in one go.
constexpr std::size_t kPieceBytes = 64 * 1024;
// What a piece costs besides its lines, counted against the bound so that short lines and
// counts in turn cannot take more memory than it.
constexpr std::size_t kPieceCost = sizeof(PendingBatch) + 32;

bool counts_nothing(const LeftOutCounts& counts) {
  return std::all_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n == 0; });
}

}  // namespace

void PendingLines::push(std::string_view text, std::uintmax_t rotate_above) {
  const std::size_t line = text.size() + 1;
  PendingBatch* back = pieces_.empty() ? nullptr : &pieces_.back();
  // A line joins the last piece when it fits there; a count with no lines after it yet
  // takes the lines that come next.
  const bool joins = back != nullptr && rotate_above == kNoRotation &&
                     (back->lines.empty() || back->lines.size() + line <= kPieceBytes);
  // A count alone costs what a piece does, whoever joins it: a line that found no room
  // finds none there either.
  const std::size_t cost = line + (joins && !back->lines.empty() ? 0 : kPieceCost);
  if (bytes_ + in_flight_ + cost > most_) {
    if (back != nullptr && back->lines.empty()) {
      ++back->left_out[static_cast<std::size_t>(LeftOutReason::Locked)];
    } else {
      PendingBatch gap;
      ++gap.left_out[static_cast<std::size_t>(LeftOutReason::Locked)];
      pieces_.push_back(std::move(gap));
      bytes_ += kPieceCost;
    }
    return;
  }
  if (!joins) {
    pieces_.emplace_back();
    pieces_.back().rotate_above = rotate_above;
  } else if (back->lines.empty()) {
    bytes_ -= kPieceCost;  // counted already, for the count alone
  }
  pieces_.back().lines.append(text);
  pieces_.back().lines.push_back('\n');
  bytes_ += cost;
}

PendingBatch PendingLines::take() {
  PendingBatch batch = std::move(pieces_.front());
  pieces_.pop_front();
  in_flight_ = std::min(bytes_, batch.lines.size() + kPieceCost);
  bytes_ -= in_flight_;
  return batch;
}

void PendingLines::put_back(PendingBatch batch) {
  in_flight_ = 0;
  if (batch.lines.empty()) {
    if (counts_nothing(batch.left_out)) return;
    // Counts alone go in front of the next lines, in their notes.
    if (!pieces_.empty()) {
      for (std::size_t i = 0; i < kLeftOutReasons; ++i)
        pieces_.front().left_out[i] += batch.left_out[i];
      return;
    }
  }
  bytes_ += batch.lines.size() + kPieceCost;
  pieces_.push_front(std::move(batch));
}

void PendingLines::count_back(PendingBatch batch, LeftOutReason reason) {
  batch.left_out[static_cast<std::size_t>(reason)] +=
      static_cast<std::uint64_t>(std::count(batch.lines.begin(), batch.lines.end(), '\n'));
  batch.lines.clear();
  batch.rotate_above = kNoRotation;
  put_back(std::move(batch));
}

}  // namespace tessavo::diagnostics
