// A log writer that keeps its handle across lines: rotation keeps every line whole and in
// one file, a handle never goes on filling a file another writer renamed, a full log that
// cannot be rotated stops growing, a file-size limit rotates the log, and a line cut short
// never swallows the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/rotating_log.hpp"
#include "scratch.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_lines;
using testing::ScratchDir;

constexpr std::uintmax_t kSmallLimit = 100;

// Line `index` of a case: `length` copies of one letter per line, so every line is told
// apart and a cut one shows.
std::string lettered_line(std::size_t index, std::size_t length) {
  return std::string(length, static_cast<char>('a' + index));
}

struct KeptHandleCase {
  const char* name;
  std::vector<std::size_t> lengths;   // the lines written, in order
  std::vector<std::size_t> previous;  // which of them "<name>.1" holds, in order
  std::vector<std::size_t> current;   // and which the log itself holds
};

class KeptHandleRotation : public ::testing::TestWithParam<KeptHandleCase> {
 protected:
  ScratchDir scratch;
};

// With a limit of 100 bytes, one writer: a line that would pass the limit goes to a fresh
// file, the full one becomes ".1" (replacing the one there), and no line is split.
TEST_P(KeptHandleRotation, KeepsWholeLinesWithinTheLimit) {
  const auto& c = GetParam();
  const fs::path log = scratch / "child.log";
  RotatingLog writer(log, kSmallLimit);
  for (std::size_t i = 0; i < c.lengths.size(); ++i) writer.append(lettered_line(i, c.lengths[i]));

  const auto expected = [&](const std::vector<std::size_t>& which) {
    std::vector<std::string> lines;
    for (const auto i : which) lines.push_back(lettered_line(i, c.lengths[i]));
    return lines;
  };
  EXPECT_EQ(read_lines(scratch / "child.log.1"), expected(c.previous));
  EXPECT_EQ(read_lines(log), expected(c.current));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptHandleRotation,
    ::testing::Values(KeptHandleCase{"lines_that_fit", {40, 40}, {}, {0, 1}},
                      KeptHandleCase{"exactly_the_limit", {49, 49}, {}, {0, 1}},
                      KeptHandleCase{"one_byte_over", {49, 50}, {0}, {1}},
                      KeptHandleCase{"only_one_previous_file", {60, 60, 60}, {1}, {2}},
                      // Alone in its file, a longer line is still written whole.
                      KeptHandleCase{"long_line_into_an_empty_log", {250, 10}, {0}, {1}},
                      KeptHandleCase{"long_line_after_others", {10, 250, 10}, {1}, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisturbanceCase {
  const char* name;
  std::function<void(const fs::path& log)> disturb;
};

class KeptHandleAfterDisturbance : public ::testing::TestWithParam<DisturbanceCase> {
 protected:
  ScratchDir scratch;
};

// Whether the file a writer holds open was rotated by another writer of this process or
// removed, its next lines go to the file the path names now: the renamed file keeps what
// it had and grows no further.
TEST_P(KeptHandleAfterDisturbance, WritesToTheFileThePathNamesNow) {
  const fs::path log = scratch / "logs" / "child.log";
  const fs::path previous = scratch / "logs" / "child.log.1";
  RotatingLog writer(log, kSmallLimit);
  writer.append(std::string(90, 'f'));  // nearly full
  GetParam().disturb(log);
  const std::string kept_in_previous = read_file(previous);

  constexpr int kLater = 5;  // fewer bytes than would fill the new file
  for (int i = 0; i < kLater; ++i) writer.append("later");

  EXPECT_EQ(read_file(previous), kept_in_previous);
  const auto lines = read_lines(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "later"), kLater);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "later");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptHandleAfterDisturbance,
    ::testing::Values(DisturbanceCase{"rotated_by_another_writer",
                                      [](const fs::path& log) {
                                        RotatingLog other(log, kSmallLimit);
                                        other.append(std::string(10, 'o'));
                                      }},
                      DisturbanceCase{"removed", [](const fs::path& log) { fs::remove(log); }},
                      DisturbanceCase{
                          "folder_removed",
                          [](const fs::path& log) { fs::remove_all(log.parent_path()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A rename the process did not make itself is noticed once the file is full: the writer
// fills it no further than the limit, then goes on in the file the path names.
TEST(KeptHandleLog, AFileRenamedElsewhereIsFilledNoFurtherThanTheLimit) {
  ScratchDir scratch;
  const fs::path log = scratch / "child.log";
  RotatingLog writer(log, kSmallLimit);
  writer.append("first");
  fs::rename(log, scratch / "child.log.1");

  constexpr int kLater = 25;  // more than the renamed file holds, fewer than two files
  for (int i = 0; i < kLater; ++i) writer.append("later");

  const auto previous = read_lines(scratch / "child.log.1");
  const auto current = read_lines(log);
  EXPECT_LE(fs::file_size(scratch / "child.log.1"), kSmallLimit);
  EXPECT_EQ(previous.size() - 1 + current.size(), static_cast<std::size_t>(kLater));
  EXPECT_EQ(std::count(current.begin(), current.end(), "later"),
            static_cast<std::ptrdiff_t>(current.size()));
}

struct RefusedRotationCase {
  const char* name;
  int held_writer_lines;   // left out through the writer that holds the full file
  int other_writer_lines;  // and through one-line writers of the same path
  const char* note;
};

class RefusedRotation : public ::testing::TestWithParam<RefusedRotationCase> {
 protected:
  ScratchDir scratch;
};

// A full log whose rename is refused (a folder holds "<name>.1", and rename(2) puts no file
// in a folder's place) takes no more lines, counting them for all its writers together;
// once it can rotate again, its first line follows the note of how many it left out.
TEST_P(RefusedRotation, StopsGrowingAndNotesWhatItLeftOut) {
  const auto& c = GetParam();
  const fs::path log = scratch / "child.log";
  const fs::path previous = scratch / "child.log.1";
  const std::string full = std::string(90, 'f') + "\n";
  RotatingLog writer(log, kSmallLimit);
  writer.append(std::string(90, 'f'));
  fs::create_directories(previous / "kept");

  for (int i = 0; i < c.held_writer_lines; ++i) writer.append("this line is left out");
  for (int i = 0; i < c.other_writer_lines; ++i)
    append_rotating_line(log, "this line is left out", kSmallLimit);
  EXPECT_EQ(read_file(log), full);

  fs::remove_all(previous);
  writer.append("taken again");
  EXPECT_EQ(read_file(previous), full);
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{c.note, "taken again"}));
  writer.append("and after");
  EXPECT_EQ(read_lines(log).back(), "and after");
  EXPECT_EQ(read_lines(log).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRotation,
    ::testing::Values(
        RefusedRotationCase{"one_line", 1, 0,
                            "--- 1 line left out: the log was full and could not be rotated ---"},
        RefusedRotationCase{"one_writer", 40, 0,
                            "--- 40 lines left out: the log was full and could not be rotated ---"},
        RefusedRotationCase{"writers_together", 3, 4,
                            "--- 7 lines left out: the log was full and could not be rotated ---"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder or a FIFO where the file should be: the line is lost, at once (nobody reads the
// FIFO, whose open would otherwise wait for a reader for ever), and the next line goes to
// the file once there is one.
TEST(KeptHandleLog, WhatIsNotAFileLosesTheLineOnly) {
  ScratchDir scratch;
  const fs::path folder = scratch / "folder.log";
  const fs::path fifo = scratch / "fifo.log";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& taken : {folder, fifo}) {
    RotatingLog writer(taken, kSmallLimit);
    writer.append("lost");
    fs::remove(taken);
    writer.append("kept");
    EXPECT_EQ(read_file(taken), "kept\n") << taken;
  }
}

// Runs `writes` in a child process whose files may grow to no more than `limit` bytes until
// it calls the `lift` it is given: a write across the limit is cut short there and the next
// one fails with EFBIG (SIGXFSZ ignored, as the shell catches it).
void with_file_size_limit(rlim_t limit,
                          const std::function<void(const std::function<void()>& lift)>& writes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit cut = original;
    cut.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &cut) != 0) ::_exit(2);
    writes([&] { ::setrlimit(RLIMIT_FSIZE, &original); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Which writer writes each line of a size-limit case: the one that keeps its handle, a
// second one that does too, or a writer of its own for the line (as the shell's log is
// written).
enum class Writer { Kept, Other, OneLine };

struct SizeLimitCase {
  const char* name;
  Writer refused_for;  // the second and third lines, refused for the file-size limit
  Writer after_by;     // the fourth and fifth lines, written once the limit is lifted
};

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {
 protected:
  ScratchDir scratch;
};

// Lines of 40 letters (41 bytes with the line feed) under a file-size limit of 60 bytes: a
// line the limit refuses leaves nothing of itself, and the file is taken as full: it is
// rotated and the line goes into the fresh file. Every file holds whole lines only.
TEST_P(FileSizeLimit, RotatesTheFileTheLimitRefuses) {
  const auto& c = GetParam();
  const fs::path log = scratch / "child.log";
  with_file_size_limit(60, [&](const std::function<void()>& lift) {
    RotatingLog kept(log);
    RotatingLog other(log);
    const auto write = [&](Writer writer, std::size_t index) {
      const std::string line = lettered_line(index, 40);
      if (writer == Writer::Kept) kept.append(line);
      if (writer == Writer::Other) other.append(line);
      if (writer == Writer::OneLine) append_rotating_line(log, line);
    };
    write(Writer::Kept, 0);
    write(c.refused_for, 1);
    write(c.refused_for, 2);
    lift();
    write(c.after_by, 3);
    write(c.after_by, 4);
  });
  EXPECT_EQ(read_lines(scratch / "child.log.1"), (std::vector<std::string>{lettered_line(1, 40)}));
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{lettered_line(2, 40), lettered_line(3, 40),
                                                       lettered_line(4, 40)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    ::testing::Values(SizeLimitCase{"one_writer_keeping_its_handle", Writer::Kept, Writer::Kept},
                      SizeLimitCase{"a_writer_per_line", Writer::OneLine, Writer::OneLine},
                      SizeLimitCase{"refused_for_one_written_on_by_another", Writer::Kept,
                                    Writer::Other},
                      SizeLimitCase{"refused_for_a_line_writer_then_a_kept_handle", Writer::OneLine,
                                    Writer::Kept}),
    [](const auto& info) { return std::string(info.param.name); });

// Many lines past a file-size limit well below the log's own: the log rotates at the
// file-size limit, and its two files keep the newest lines, whole and without a gap.
TEST(FileSizeLimitLog, KeepsTheNewestLinesWhole) {
  ScratchDir scratch;
  const fs::path log = scratch / "child.log";
  constexpr std::size_t kLines = 500;  // of 100 bytes: 50,000 bytes under a limit of 4,096
  with_file_size_limit(4096, [&](const std::function<void()>&) {
    RotatingLog writer(log);
    for (std::size_t i = 0; i < kLines; ++i) {
      std::string line = std::to_string(100000 + i);
      writer.append(line + std::string(99 - line.size(), '.'));
    }
  });
  std::vector<std::string> lines = read_lines(scratch / "child.log.1");
  const auto current = read_lines(log);
  lines.insert(lines.end(), current.begin(), current.end());
  ASSERT_GE(lines.size(), 40u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = kLines - lines.size() + i;
    EXPECT_EQ(lines[i], std::to_string(100000 + number) + std::string(93, '.')) << i;
  }
  for (const fs::path& file : {log, scratch / "child.log.1"}) EXPECT_LE(fs::file_size(file), 4096u);
}

// A file-size limit below one line: the line cannot go anywhere and is counted; once the
// limit is lifted, the next line follows the note.
TEST(FileSizeLimitLog, ALineNoFileCanTakeIsCounted) {
  ScratchDir scratch;
  const fs::path log = scratch / "child.log";
  with_file_size_limit(30, [&](const std::function<void()>& lift) {
    RotatingLog writer(log);
    for (int i = 0; i < 4; ++i) writer.append(std::string(40, 'r'));
    lift();
    writer.append("after");
  });
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{
                                 "--- 4 lines left out: writing to the log failed ---", "after"}));
  EXPECT_FALSE(fs::exists(scratch / "child.log.1"));
}

struct PieceCase {
  const char* name;
  std::size_t piece;  // letters at the log's end, after a line that was cut short
  std::size_t line;   // the next line's letters
  bool rotated;
};

class PieceAtTheEnd : public ::testing::TestWithParam<PieceCase> {
 protected:
  ScratchDir scratch;
};

// With a limit of 100 bytes: the line feed that ends the piece counts against the limit,
// and a file rotated with a piece at its end has the piece ended first.
TEST_P(PieceAtTheEnd, ItsLineFeedCountsAndARotatedFileEndsWithOne) {
  const auto& c = GetParam();
  const fs::path log = scratch / "child.log";
  const std::string piece(c.piece, 'p');
  const std::string line(c.line, 'n');
  testing::write_file(log, piece);
  append_rotating_line(log, line, kSmallLimit);
  if (c.rotated) {
    EXPECT_EQ(read_file(scratch / "child.log.1"), piece + "\n");
    EXPECT_EQ(read_file(log), line + "\n");
  } else {
    EXPECT_EQ(read_file(log), piece + "\n" + line + "\n");
  }
  EXPECT_LE(fs::file_size(log), kSmallLimit);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceAtTheEnd,
                         ::testing::Values(PieceCase{"fits_with_its_line_feed", 49, 49, false},
                                           PieceCase{"one_byte_over_by_the_line_feed", 50, 49,
                                                     true},
                                           PieceCase{"piece_ended_at_the_limit", 99, 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A piece left at the end before this process opened the file (a process ended in the
// middle of a write, say) is ended the same way.
TEST(KeptHandleLog, APieceFoundAtTheEndIsEndedFirst) {
  ScratchDir scratch;
  const fs::path log = scratch / "child.log";
  testing::write_file(log, "whole\npie");
  RotatingLog writer(log);
  writer.append("next");
  writer.append("and after");
  EXPECT_EQ(read_file(log), "whole\npie\nnext\nand after\n");
}

}  // namespace
}  // namespace tessavo::diagnostics
