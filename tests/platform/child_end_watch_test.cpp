// Finding a helper process by name among the children this thread started, and hearing of
// its end once, through a pidfd on the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "platform/child_end_watch.hpp"
#include "platform/thread_children.hpp"
#include "support/poll_loop.hpp"

namespace {

using tessavo::platform::ChildEndWatch;
using tessavo::platform::ExitCode;
using tessavo::platform::running_child_named;
using tessavo::testing::PollLoop;

constexpr const char* kHelper = "EngineHelperPro";  // 15 bytes, as the kernel keeps a name
constexpr std::chrono::milliseconds kEveryLook{0};

// A child of the calling thread that runs under `name` until it is killed, or until
// `finish` lets it exit with its code. Killed and reaped at the end unless reaped before.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name, int exit_code = 0) {
    int gate[2];
    if (::pipe(gate) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      ::prctl(PR_SET_NAME, name.c_str());
      char byte;
      while (::read(gate[0], &byte, 1) < 0) {
      }
      ::_exit(exit_code);
    }
    ::close(gate[0]);
    gate_ = gate[1];
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
  ~NamedChild() {
    if (gate_ >= 0) ::close(gate_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  pid_t pid() const { return pid_; }
  void finish() {
    ::close(gate_);
    gate_ = -1;
  }
  void end(int sig) { ::kill(pid_, sig); }
  // Collects the ended child, as the code that started it would.
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Waits until the child runs under its new name.
  void wait_named(const std::string& name) const {
    const auto comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; i < 500 && tessavo::read_file_bytes(comm) != name + "\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  pid_t pid_ = -1;
  int gate_ = -1;
  bool reaped_ = false;
};

struct Ends {
  std::vector<ChildEndWatch::End> seen;
  auto recorder() {
    return [this](const ChildEndWatch::End& end) { seen.push_back(end); };
  }
};

struct EndCase {
  std::string name;
  int signal;  // 0: the child exits by itself
  int exit_code;
  ExitCode expected;
};

class ChildEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEndTest, ReportsTheEndOnceWithHowItEnded) {
  const auto& param = GetParam();
  PollLoop loop;
  Ends ends;
  ChildEndWatch watch(loop, kHelper, kEveryLook, ends.recorder());
  NamedChild child(kHelper, param.exit_code);
  child.wait_named(kHelper);

  watch.look();
  if (param.signal != 0)
    child.end(param.signal);
  else
    child.finish();

  ASSERT_TRUE(loop.run_until([&] { return !ends.seen.empty(); }));
  loop.run_until([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(ends.seen.size(), 1u);
  EXPECT_EQ(ends.seen[0].pid, child.pid());
  EXPECT_EQ(ends.seen[0].exit_code, param.expected);
  EXPECT_EQ(loop.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HowItEnds, ChildEndTest,
                         ::testing::Values(EndCase{"Killed", SIGKILL, 0, -SIGKILL},
                                           EndCase{"Terminated", SIGTERM, 0, -SIGTERM},
                                           EndCase{"ExitedWithCode", 0, 3, 3}),
                         [](const auto& info) { return info.param.name; });

TEST(ChildEndWatch, AnEndAlreadyCollectedIsReportedWithoutItsStatus) {
  PollLoop loop;
  Ends ends;
  ChildEndWatch watch(loop, kHelper, kEveryLook, ends.recorder());
  NamedChild child(kHelper);
  child.wait_named(kHelper);
  watch.look();

  child.end(SIGKILL);
  child.reap();

  ASSERT_TRUE(loop.run_until([&] { return !ends.seen.empty(); }));
  EXPECT_EQ(ends.seen[0].pid, child.pid());
  EXPECT_EQ(ends.seen[0].exit_code, std::nullopt);
}

TEST(ChildEndWatch, WatchesOneAtATimeAndThenItsSuccessorNeverTheEndedOne) {
  PollLoop loop;
  Ends ends;
  ChildEndWatch watch(loop, kHelper, kEveryLook, ends.recorder());
  NamedChild first(kHelper);
  first.wait_named(kHelper);
  watch.look();
  NamedChild second(kHelper);
  second.wait_named(kHelper);
  watch.look();  // already watching the first: the second is not taken on as well

  second.end(SIGKILL);
  loop.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(ends.seen.empty());

  first.end(SIGKILL);
  ASSERT_TRUE(loop.run_until([&] { return ends.seen.size() == 1; }));
  EXPECT_EQ(ends.seen[0].pid, first.pid());

  // Both are zombies until collected: neither is watched again.
  watch.look();
  loop.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ends.seen.size(), 1u);
  EXPECT_EQ(loop.pending(), 0u);

  NamedChild successor(kHelper);
  successor.wait_named(kHelper);
  watch.look();
  successor.end(SIGKILL);
  ASSERT_TRUE(loop.run_until([&] { return ends.seen.size() == 2; }));
  EXPECT_EQ(ends.seen[1].pid, successor.pid());
}

TEST(ChildEndWatch, LooksOnlyAtThisThreadsChildrenOfThatName) {
  PollLoop loop;
  Ends ends;
  ChildEndWatch watch(loop, kHelper, kEveryLook, ends.recorder());
  NamedChild other_name("OtherHelperProc");
  other_name.wait_named("OtherHelperProc");
  // A thread that ends hands its children to another of the process, so this one stays
  // until the looking is done.
  std::promise<void> started, looked;
  std::thread starter([&] {
    NamedChild child(kHelper);
    child.wait_named(kHelper);
    started.set_value();
    looked.get_future().wait();
  });
  started.get_future().wait();

  watch.look();
  const auto found = running_child_named(kHelper);
  looked.set_value();
  starter.join();

  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(found, std::nullopt);
}

TEST(ChildEndWatch, LooksAgainOnlyOnceTheIntervalHasPassed) {
  PollLoop loop;
  Ends ends;
  ChildEndWatch watch(loop, kHelper, std::chrono::milliseconds(200), ends.recorder());
  watch.look();  // nothing to watch yet
  NamedChild child(kHelper);
  child.wait_named(kHelper);

  watch.look();
  EXPECT_EQ(loop.pending(), 0u);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watch.look();
  EXPECT_EQ(loop.pending(), 1u);
}

TEST(RunningChildNamed, ReadsANameThatHoldsParenthesesAndAState) {
  // The state follows the name's last ")": a name that looks like "x) Z (" is no zombie.
  const std::string tricky = "a) Z (b";
  NamedChild child(tricky);
  child.wait_named(tricky);
  EXPECT_EQ(running_child_named(tricky), child.pid());
}

}  // namespace
