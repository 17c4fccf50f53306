// Line splitting of child output and the copy of the backend's output into backend.log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "backend/backend_state.hpp"
#include "backend_test_env.hpp"
#include "diagnostics/shell_log.hpp"
#include "support/lock_holder.hpp"

namespace tessavo::backend {
namespace {

namespace fs = std::filesystem;

using testing::fixture;
using testing::read_file;
using testing::TempEnv;

struct LinesCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

std::vector<std::string> split_through_pipe(const std::string& input,
                                            std::size_t most = platform::kMaxLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  platform::Fd read_end(fds[0]);
  std::thread writer([fd = fds[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> lines;
  platform::read_lines(
      read_end, [&](std::string_view line) { lines.emplace_back(line); }, most);
  writer.join();
  return lines;
}

TEST(ReadLines, LineEndings) {
  const std::string long_line(20000, 'x');  // longer than the read buffer
  const std::vector<LinesCase> cases = {
      {"CRLF then LF", "one\r\ntwo\n", {"one", "two"}},
      {"CR CR LF keeps one CR", "one\r\r\n", {"one\r"}},
      {"no final line feed", "one\ntwo", {"one", "two"}},
      {"last line keeps a lone CR", "one\ntwo\r", {"one", "two\r"}},
      {"CR alone does not end a line", "a\rb\n", {"a\rb"}},
      {"empty lines are lines", "\n\r\n\n", {"", "", ""}},
      {"nothing", "", {}},
      {"bytes are not decoded", "\xff\xfe\n", {"\xff\xfe"}},
      {"a line across reads", long_line + "\r\nend", {long_line, "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_through_pipe(c.input), c.lines);
  }
}

// A child that never ends its line cannot make the shell hold all it printed: the line
// comes in pieces of at most the bound, never cut inside a character.
TEST(ReadLines, ALineLongerThanTheBoundComesInPieces) {
  const std::vector<LinesCase> cases = {
      {"cut at the bound", "abcdefghijkl\n", {"abcdefgh", "ijkl"}},
      {"exactly the bound, with CRLF", "abcdefgh\r\nz\n", {"abcdefgh", "z"}},
      {"never inside a character", "abcdefg\xc3\xa9xyz\n", {"abcdefg", "\xc3\xa9xyz"}},
      {"no line feed at all", std::string(20, 'a'), {"aaaaaaaa", "aaaaaaaa", "aaaa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_through_pipe(c.input, 8), c.lines);
  }
  // Far more than the bound without a line feed, through the real bound.
  const auto pieces = split_through_pipe(std::string(1 << 20, 'b'));
  ASSERT_EQ(pieces.size(), (1u << 20) / platform::kMaxLineBytes);
  EXPECT_EQ(pieces.front().size(), platform::kMaxLineBytes);
}

class PumpTest : public TempEnv {};

TEST_F(PumpTest, BackendOutputLandsInTheLogOneLineEach) {
  struct Case {
    const char* name;
    const char* out;
    const char* err;
    std::string expected;  // what follows the header line
  };
  const std::vector<Case> cases = {
      {"CRLF and LF", "one\\r\\ntwo\\n", "", "one\ntwo\n"},
      {"CR CR LF", "one\\r\\r\\n", "", "one\r\n"},
      {"no final line feed", "one\\ntail", "", "one\ntail\n"},
      {"invalid UTF-8 is replaced and the pipe keeps draining", "a\\377b\\nafter\\n", "",
       "a\xEF\xBF\xBD"
       "b\nafter\n"},
      {"standard error too", "", "err line\\n", "err line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logs / "backend.log");
    ::setenv("PRINT_BYTES", c.out, 1);
    ::setenv("PRINT_ERR_BYTES", c.err, 1);
    auto child =
        spawn_backend(SidecarPlan{fixture("print-bytes")}, data / "backend-runtime.json", data);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait().value_or(-1), 0);
    std::string log;
    EXPECT_TRUE(testing::eventually(
        [&] {
          log = read_file(logs / "backend.log");
          auto header_end = log.find('\n');
          return header_end != std::string::npos && log.substr(header_end + 1) == c.expected;
        },
        std::chrono::seconds(5)))
        << log;
  }
}

// Writes `lines`, each with a line feed, into a new pipe on a thread of its own, meeting
// the other writers at `step` every few lines so that the streams keep pace; the pipe's
// read end is returned, the thread joined by `writer`.
platform::Fd pipe_feeding(const std::vector<std::string>& lines, std::barrier<>& step,
                          std::thread& writer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  writer = std::thread([fd = fds[1], &lines, &step] {
    platform::Fd write_end(fd);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i % 20 == 0) step.arrive_and_wait();
      const std::string text = lines[i] + "\n";
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto n = ::write(write_end.get(), rest.data(), rest.size());
        if (n <= 0) {
          step.arrive_and_drop();  // the other writer must not wait for this one
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  });
  return platform::Fd(fds[0]);
}

// Line `i` of one stream: its name, its number, and a padding whose length follows from
// the number, so that a line cut anywhere no longer matches.
std::string numbered_output_line(const std::string& stream, int i) {
  return stream + " " + std::to_string(i) + " " + std::string(20 + (i * 37) % 280, 'p');
}

// Both pumps of a backend write one log at once, through many rotations: each file holds
// whole lines, no file passes the limit by more than one line (the other pump's, written
// as the file was renamed), and each pump's newest lines are all there, without a gap.
TEST_F(PumpTest, BothPumpsRotateTheLogWithoutSplittingALine) {
  constexpr std::uintmax_t kLimit = 64 * 1024;
  constexpr int kLines = 4000;
  constexpr std::size_t kLongestLine = 320;
  const fs::path log = logs / "backend.log";
  fs::create_directories(logs);
  std::map<std::string, std::vector<std::string>> sent;
  for (const std::string stream : {"out", "err"})
    for (int i = 0; i < kLines; ++i) sent[stream].push_back(numbered_output_line(stream, i));

  std::barrier step(2);
  std::thread out_writer, err_writer;
  platform::Fd out = pipe_feeding(sent["out"], step, out_writer);
  platform::Fd err = pipe_feeding(sent["err"], step, err_writer);
  std::thread out_pump([&] { pump_backend_output(out, log, kLimit); });
  pump_backend_output(err, log, kLimit);
  out_pump.join();
  out_writer.join();
  err_writer.join();

  std::map<std::string, std::set<int>> seen;
  for (const fs::path& file : {fs::path(log.string() + ".1"), log}) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_LE(fs::file_size(file), kLimit + kLongestLine);
    std::istringstream text(read_file(file));
    for (std::string line; std::getline(text, line);) {
      std::istringstream fields(line);
      std::string stream;
      int i = -1;
      fields >> stream >> i;
      ASSERT_TRUE(sent.contains(stream) && i >= 0 && i < kLines) << "broken line: " << line;
      ASSERT_EQ(line, sent[stream][static_cast<std::size_t>(i)]) << "cut line";
      ASSERT_TRUE(seen[stream].insert(i).second) << "a line twice: " << line;
    }
  }
  for (const auto& [stream, numbers] : seen) {
    EXPECT_EQ(*numbers.rbegin(), kLines - 1) << stream;
    EXPECT_EQ(static_cast<std::size_t>(*numbers.rbegin() - *numbers.begin() + 1), numbers.size())
        << stream << ": lines missing in the middle";
  }
  EXPECT_EQ(seen.size(), 2u);
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Another program holds the locks of backend.log and of the page's fallback file for a
// second, while the backend prints half a megabyte a second and the page logs: no line of
// either is lost, and each log holds them in order once the locks are let go of.
TEST_F(PumpTest, ALockHeldForASecondLosesNoLineOfTheBackendOrOfThePage) {
  constexpr int kPageLines = 100;
  const fs::path log = logs / "backend.log";
  const fs::path stop = root / "stop";
  ::setenv("PRINT_RATE", "500000", 1);
  ::setenv("PRINT_UNTIL", stop.c_str(), 1);
  auto child =
      spawn_backend(SidecarPlan{fixture("print-steadily")}, data / "backend-runtime.json", data);
  ASSERT_TRUE(child.has_value()) << child.error();
  // It prints: the header and its first line are in.
  ASSERT_TRUE(
      testing::eventually([&] { return file_lines(log).size() >= 2; }, std::chrono::seconds(60)));

  std::optional<testing::LockHolder> backend_held(std::in_place, log);
  std::optional<testing::LockHolder> page_held(std::in_place, logs / "frontend-fallback.jsonl");
  ASSERT_TRUE(backend_held->holding() && page_held->holding());
  const std::size_t before_the_hold = file_lines(log).size();
  std::thread page([] {
    for (int i = 0; i < kPageLines; ++i) {
      diagnostics::append_frontend_fallback("{\"event\":\"page_" + std::to_string(i) + "\"}");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(backend_held->holding() && page_held->holding());
  EXPECT_EQ(file_lines(log).size(), before_the_hold);
  backend_held.reset();
  page_held.reset();
  page.join();
  testing::write_file(stop, "");
  EXPECT_EQ(child->wait().value_or(-1), 0);

  // Both streams' lines, each from its first to its last without a gap, then "done".
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto lines = file_lines(log);
        return std::count(lines.begin(), lines.end(), "done") == 2;
      },
      std::chrono::seconds(60)));
  const auto lines = file_lines(log);
  EXPECT_TRUE(lines[0].starts_with("--- backend start ")) << lines[0];
  std::map<std::string, int> next{{"out", 0}, {"err", 1}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "done") continue;
    std::istringstream fields(lines[i]);
    std::string word, stream;
    int number = -1;
    fields >> word >> stream >> number;
    ASSERT_TRUE(next.contains(stream)) << lines[i];
    ASSERT_EQ(number, next[stream]) << "out of order or missing: " << lines[i];
    next[stream] += 2;
  }
  // The backend printed during the hold (some 2,500 lines in a second).
  EXPECT_GT(lines.size(), before_the_hold + 100);
  std::vector<std::string> page_lines;
  for (int i = 0; i < kPageLines; ++i)
    page_lines.push_back("{\"event\":\"page_" + std::to_string(i) + "\"}");
  EXPECT_TRUE(testing::eventually(
      [&] { return file_lines(logs / "frontend-fallback.jsonl") == page_lines; }));
}

TEST_F(PumpTest, AnUnwritableLogStillDrainsThePipe) {
  // The log path is a folder: nothing can be appended, yet the writer must not block.
  std::filesystem::create_directories(root / "blocked.log");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string chunk(65536, 'y');
    chunk.back() = '\n';
    for (int i = 0; i < 16; ++i) (void)::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  });
  pump_backend_output(platform::Fd(fds[0]), root / "blocked.log");
  writer.join();
  SUCCEED();
}

}  // namespace
}  // namespace tessavo::backend
