/*
 * Tests for tail_lines, which returns the last n lines of a log, and for collect_log_tails, which
 * gathers several named tails. A table of small texts fixes the rules for line ends: a carriage
 * return directly before a line feed is dropped, any other carriage return is kept, and the lines
 * are joined with bare line feeds and no final one. A tail is refused (nullopt) when the lines it
 * would return contain the bad bytes in kBad. Large generated logs are checked against a simple
 * whole-file split. Anything at the path that is not a regular file is refused at once.
 */
#include "diagnostics/log_tail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "recovery/recovery_fixture.hpp"

namespace tessavo::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::RecoveryFixture;
using testing::write_file;

// `expected` is nullopt when tail_lines must refuse the file, and an empty string when it must
// return no lines.
struct TailCase {
  const char* what;
  std::string content;
  std::size_t n;
  std::optional<std::string> expected;
};

class TailLinesTable : public RecoveryFixture, public ::testing::WithParamInterface<TailCase> {};

TEST_P(TailLinesTable, ReturnsTheLastLines) {
  const auto& c = GetParam();
  const auto path = root / "file.log";
  write_file(path, c.content);
  EXPECT_EQ(tail_lines(path, c.n), c.expected) << c.what;
}

// The cases below expect nullopt wherever these bytes fall inside the lines that are returned.
const std::string kBad = "\xff\xfe";

INSTANTIATE_TEST_SUITE_P(
    Texts, TailLinesTable,
    ::testing::Values(
        TailCase{"empty file", "", 3, ""}, TailCase{"fewer lines than asked", "a\nb\n", 10, "a\nb"},
        TailCase{"last two of three", "a\nb\nc\n", 2, "b\nc"},
        TailCase{"last line without a line feed", "a\nb\nc", 2, "b\nc"},
        TailCase{"only a line feed", "\n", 5, ""}, TailCase{"two empty lines", "\n\n", 5, "\n"},
        TailCase{"windows line ends", "a\r\nb\r\nc\r\n", 2, "b\nc"},
        TailCase{"mixed line ends", "a\r\nb\nc\r\n", 5, "a\nb\nc"},
        TailCase{"two carriage returns keep one", "a\r\r\nb\n", 5, "a\r\nb"},
        TailCase{"carriage return inside a line stays", "a\rb\n", 1, "a\rb"},
        TailCase{"carriage return ending the last line stays", "a\nb\r", 1, "b\r"},
        TailCase{"empty line from a lone carriage return", "a\n\r\n", 1, ""},
        TailCase{"zero lines of a text file", "a\nb\n", 0, ""},
        TailCase{"zero lines of a binary file", kBad + "\n", 0, ""},
        TailCase{"multi-byte characters", "α\nβγ\n😀\n", 2, "βγ\n😀"},
        TailCase{"bad bytes in the lines asked for", "a\n" + kBad + "\nc\n", 2, std::nullopt},
        TailCase{"bad bytes in the last line", "a\nb" + kBad, 1, std::nullopt},
        // Judged on the lines returned: an old bad byte no longer hides a good tail.
        TailCase{"bad bytes before the lines asked for", kBad + "\nb\nc\n", 2, "b\nc"},
        TailCase{"bad bytes reached when all lines are asked for", kBad + "\nb\n", 5,
                 std::nullopt}),
    [](const auto& info) { return testing::case_name(info.param.what); });

// The whole file read and split the simple way: the reply must always equal this for a
// valid text file, whatever the block edges cut through.
std::string reference_tail(const std::string& text, std::size_t n) {
  // Each line is cut at a line feed, so a trailing line feed ends the last line and does not add
  // an empty one: "a\n" gives just "a".
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    // Only a carriage return followed by a line feed is dropped, so a last line "b\r" with no line
    // feed keeps its carriage return.
    if (lf != std::string::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  // For example, 3 lines with n = 2 give first = 1; asking for more lines than there are starts at
  // 0.
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) out += (i == first ? "" : "\n") + lines[i];
  return out;
}

// A log of several blocks: short and very long lines, multi-byte characters of every
// length and CRLF pairs, so that block edges fall inside characters and between "\r\n".
std::string large_log(unsigned seed, bool final_lf, bool short_lines) {
  std::mt19937 rng(seed);
  const std::string pieces[] = {"x", "é", "€", "😀", "\r", " ", "Ω"};
  std::string text;
  while (text.size() < 900 * 1024) {
    // Short mode gives 0 to 3 pieces per line. Otherwise one line in ten is 150,000 to 249,999
    // pieces long and the rest are 0 to 199 pieces.
    const auto length = short_lines       ? rng() % 4
                        : rng() % 10 == 0 ? 150'000 + rng() % 100'000
                                          : rng() % 200;
    // Pieces are one to four bytes long, and the lone "\r" piece can end up just before a line end
    // as "\r\r\n".
    for (std::size_t i = 0; i < length; ++i) text += pieces[rng() % std::size(pieces)];
    // Each line end is either CRLF or LF, chosen at random.
    text += rng() % 2 ? "\r\n" : "\n";
  }
  // Leaves a last line with no line feed, ending in a multi-byte character.
  if (!final_lf) text += "last ☃";
  return text;
}

TEST_F(RecoveryFixture, LargeFilesGiveTheSameTailAsReadingThemWhole) {
  for (unsigned seed : {1u, 2u, 3u}) {
    for (bool final_lf : {true, false}) {
      for (bool short_lines : {true, false}) {
        const auto text = large_log(seed, final_lf, short_lines);
        const auto path = root / "big.log";
        write_file(path, text);
        // The largest counts exceed the number of lines in the long-line logs, so there the whole
        // file is compared.
        for (std::size_t n : {1u, 2u, 7u, 30u, 500u, 100000u, 400000u}) {
          auto got = tail_lines(path, n);
          // Every piece is valid text, so a refusal here is itself a failure, and the assertion
          // stops the loops at the first one.
          ASSERT_TRUE(got.has_value()) << "seed " << seed << " n " << n;
          EXPECT_EQ(*got, reference_tail(text, n)) << "seed " << seed << " n " << n;
        }
      }
    }
  }
}

// Whatever stands in a log's place but a file gives nothing, at once: a FIFO nobody writes
// would hold the open for ever, and a device such as /dev/zero would never end.
TEST_F(RecoveryFixture, TailOfWhatIsNotAFileIsNothing) {
  fs::create_directories(root / "folder.log");
  // The FIFO gets no writer, so opening it for reading would block.
  ASSERT_EQ(::mkfifo((root / "pipe.log").c_str(), 0600), 0);
  // A symlink, so the path resolves to the device itself.
  fs::create_symlink("/dev/zero", root / "device.log");
  for (const char* name : {"missing.log", "folder.log", "pipe.log", "device.log"}) {
    // Even zero lines must give nullopt here, whereas a regular binary file asked for zero lines
    // gives an empty string.
    for (const std::size_t n : {0u, 5u})
      EXPECT_EQ(tail_lines(root / name, n), std::nullopt) << name;
  }
}

TEST_F(RecoveryFixture, CollectedTailsKeepTheirOrderAndTellWhichWereRead) {
  write_file(root / "b.log", "1\n2\n3\n");
  write_file(root / "bad.log", "\xff\n");
  // The tails come back in the order asked for. A missing file and a refused file both give an
  // empty tail with present false.
  const auto tails = collect_log_tails({{"b.log", root / "b.log"},
                                        {"missing.log", root / "missing.log"},
                                        {"bad.log", root / "bad.log"}},
                                       2);
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[0].name, "b.log");
  EXPECT_EQ(tails[0].path, (root / "b.log").string());
  EXPECT_EQ(tails[0].tail, "2\n3");
  EXPECT_TRUE(tails[0].present);
  EXPECT_EQ(tails[1].name, "missing.log");
  EXPECT_EQ(tails[1].tail, "");
  EXPECT_FALSE(tails[1].present);
  EXPECT_EQ(tails[2].tail, "");
  EXPECT_FALSE(tails[2].present);
  // The serialised members come in the order name, path, tail, present.
  EXPECT_EQ(to_json(tails[0]).dump(), R"({"name":"b.log","path":")" + (root / "b.log").string() +
                                          R"(","tail":"2\n3","present":true})");
}

}  // namespace
}  // namespace tessavo::diagnostics
