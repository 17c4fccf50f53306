// Starting child processes: the program search, the errors of a start that fails, and the
// parent-death signal that ends every child with the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::platform {
namespace {

using namespace std::chrono_literals;

// Everything `child` writes to its standard output.
std::string output_of(ChildProcess& child) {
  std::string text;
  const Fd out = child.take_stdout();
  read_lines(out, [&](std::string_view line) {
    text.append(line);
    text.push_back('\n');
  });
  return text;
}

struct FailedStart {
  const char* name;
  std::string program;
  std::optional<std::string> working_dir;
  const char* error;
};

TEST(ChildProcessTest, AStartThatFailsReportsTheSystemsText) {
  testing::ScratchDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  const FailedStart cases[] = {
      {"a missing program", "/no/such/program", std::nullopt,
       "No such file or directory (os error 2)"},
      {"a name on no PATH folder", "tessavo-no-such-command", std::nullopt,
       "No such file or directory (os error 2)"},
      {"a file that may not run", (dir / "not-executable").string(), std::nullopt,
       "Permission denied (os error 13)"},
      {"a missing working folder", "/bin/true", "/no/such/folder",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = c.program;
    if (c.working_dir) options.working_dir = *c.working_dir;
    auto child = spawn_process(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(ChildProcessTest, RunsABareNameFromThePathWithItsArgumentsFolderAndEnvironment) {
  testing::ScratchDir dir;
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "pwd; echo \"$TESSAVO_PROBE\"; exit 3"};
  options.working_dir = dir.path();
  options.env_add = {{"TESSAVO_PROBE", "added"}};
  options.null_stdin = true;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(output_of(*child), std::filesystem::canonical(dir.path()).string() + "\nadded\n");
  EXPECT_EQ(child->wait(), 3);
}

// The kernel signals a child when the thread that forked it ends: a child asked for by a
// thread that then ends (a pool or watcher thread) must go on running.
TEST(ChildProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Result<ChildProcess>> started;
  std::thread asker([&] {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    started = spawn_process(options);
  });
  asker.join();
  ASSERT_TRUE(started && started->has_value()) << (started ? started->error() : "");
  ChildProcess& child = **started;
  std::this_thread::sleep_for(300ms);
  auto state = child.try_wait();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(state->has_value()) << "the child ended with code " << state->value_or(0);
  ASSERT_TRUE(child.kill().has_value());
  EXPECT_EQ(child.wait(), -SIGKILL);
}

// What ends the backend and the engine when the shell is killed or crashes: the signal is
// armed in the child and kept across its exec.
TEST(ChildProcessTest, AChildIsArmedToBeKilledWhenTheShellEnds) {
  SpawnOptions options;
  options.program = "python3";
  options.args = {"-S", "-c",
                  "import ctypes\n"
                  "signal = ctypes.c_int()\n"
                  "ctypes.CDLL(None).prctl(2, ctypes.byref(signal))  # PR_GET_PDEATHSIG\n"
                  "print(signal.value)\n"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(output_of(*child), std::to_string(SIGKILL) + "\n");
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace tessavo::platform
