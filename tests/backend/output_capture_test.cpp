// Line splitting of child output and the copy of the backend's output into backend.log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "backend/backend_state.hpp"
#include "backend_test_env.hpp"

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

std::vector<std::string> split_through_pipe(const std::string& input) {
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
  platform::read_lines(read_end, [&](std::string_view line) { lines.emplace_back(line); });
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
