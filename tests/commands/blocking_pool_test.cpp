// The blocking pool: results, panics, parallelism, queueing and shutdown.
#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include "common/panic.hpp"

namespace tessavo {
namespace {

using platform::BlockingPool;
using namespace std::chrono_literals;

// Value or error text: the shape the pool hands to every completion callback.
template <class T>
using Outcome = std::expected<T, std::string>;

// Silences the default hook's report for panics the tests raise on purpose.
class QuietPanics : public ::testing::Test {
 protected:
  // Tests here panic on purpose. The hook in force is saved for TearDown, and a silent one
  // replaces it.
  void SetUp() override {
    previous_ = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {});
  }
  void TearDown() override { set_panic_hook(std::move(previous_)); }

 private:
  PanicHook previous_;
};

using BlockingPoolTest = QuietPanics;

// The callback runs on a pool worker, not on the caller: the recorded thread id must differ from
// the test thread's.
TEST_F(BlockingPoolTest, DeliversTheValueOnThePoolThread) {
  BlockingPool pool(4);
  std::promise<std::pair<Outcome<int>, std::thread::id>> done;
  pool.spawn_blocking<int>([] { return 7; },
                           [&](Outcome<int> value) {
                             done.set_value({std::move(value), std::this_thread::get_id()});
                           });
  auto [value, thread] = done.get_future().get();
  EXPECT_EQ(value, 7);
  EXPECT_NE(thread, std::this_thread::get_id());
}

// A void job completes with an Outcome<void> holding a value, after the job body has run.
TEST_F(BlockingPoolTest, VoidJobsComplete) {
  BlockingPool pool(2);
  std::atomic<bool> ran = false;
  std::promise<Outcome<void>> done;
  pool.spawn_blocking<void>([&] { ran = true; },
                            [&](Outcome<void> value) { done.set_value(value); });
  EXPECT_TRUE(done.get_future().get().has_value());
  EXPECT_TRUE(ran);
}

// A job that fails in a given way, with the exact error text its callback must receive.
struct PanicCase {
  std::string name;
  friend void PrintTo(const PanicCase& c, std::ostream* out) { *out << c.name; }
  std::function<int()> job;
  std::string description;
};

class BlockingPoolPanics : public QuietPanics, public ::testing::WithParamInterface<PanicCase> {};

// A panic and a stray exception both come back as their bare message, with no prefix added by the
// pool.
TEST_P(BlockingPoolPanics, GiveTheirMessageAsTheReason) {
  BlockingPool pool(2);
  std::promise<Outcome<int>> done;
  pool.spawn_blocking<int>(GetParam().job, [&](Outcome<int> value) { done.set_value(value); });
  auto outcome = done.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockingPoolPanics,
    ::testing::Values(PanicCase{"Panic", []() -> int { panic("lock poisoned"); }, "lock poisoned"},
                      PanicCase{"StrayException", []() -> int { throw std::runtime_error("boom"); },
                                "boom"}),
    [](const auto& info) { return info.param.name; });

// With a single worker, the second job can only run if the thread outlived the first job's panic.
TEST_F(BlockingPoolTest, WorkerSurvivesAPanickingJob) {
  BlockingPool pool(1);
  std::promise<void> first;
  pool.spawn_blocking<int>([]() -> int { panic("first"); },
                           [&](Outcome<int>) { first.set_value(); });
  first.get_future().get();
  std::promise<Outcome<int>> second;
  pool.spawn_blocking<int>([] { return 2; }, [&](Outcome<int> value) { second.set_value(value); });
  EXPECT_EQ(second.get_future().get(), 2);
}

// The latch releases only when all 16 jobs are inside it at once. With fewer threads running side
// by side the test would deadlock, and the set then counts 16 distinct worker ids.
TEST_F(BlockingPoolTest, RunsJobsSideBySideUpToItsThreads) {
  constexpr int kJobs = 16;
  BlockingPool pool(kJobs);
  std::latch all_started(kJobs);
  std::latch all_done(kJobs);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kJobs; ++i)
    pool.spawn_blocking<int>(
        [&] {
          {
            std::scoped_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
          }
          all_started.arrive_and_wait();  // only returns when every job runs at once
          return 0;
        },
        [&](Outcome<int>) { all_done.count_down(); });
  all_done.wait();
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
}

// 50 jobs on 2 threads: all must finish (the latch reaches zero), and the peak number running at
// once must stay at 2 or below.
TEST_F(BlockingPoolTest, QueuesJobsBeyondItsThreadsAndRunsThemAll) {
  BlockingPool pool(2);
  constexpr int kJobs = 50;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::latch all_done(kJobs);
  for (int i = 0; i < kJobs; ++i)
    pool.spawn_blocking<int>(
        [&] {
          int now = ++running;
          int seen = most;
          // Raises most to now unless another job already stored a value at least as large. A
          // failed compare_exchange_weak reloads seen, so the loop re-tests against the latest
          // peak.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(1ms);
          --running;
          return 0;
        },
        [&](Outcome<int>) { all_done.count_down(); });
  all_done.wait();
  EXPECT_LE(most.load(), 2);
}

// One worker blocks in the first job while three more wait in the queue. Leaving the scope
// destroys the pool, so all four callbacks must have run by the time the outcomes are read.
TEST_F(BlockingPoolTest, ShutdownCancelsQueuedJobsAndFinishesRunningOnes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::vector<Outcome<int>> outcomes;
  std::mutex mutex;
  {
    BlockingPool pool(1);
    pool.spawn_blocking<int>(
        [&] {
          started.set_value();
          released.wait();
          return 1;
        },
        [&](Outcome<int> value) {
          std::scoped_lock lock(mutex);
          outcomes.push_back(value);
        });
    // The queue holds jobs only once the worker is busy, so the other three are spawned after the
    // first job has surely started.
    started.get_future().get();
    for (int i = 0; i < 3; ++i)
      pool.spawn_blocking<int>([] { return 2; },
                               [&](Outcome<int> value) {
                                 std::scoped_lock lock(mutex);
                                 outcomes.push_back(value);
                               });
    // Release comes 50 ms after the destructor begins, which forces it to wait on the running job
    // rather than return at once.
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
    releaser.detach();
  }  // the destructor cancels the three queued jobs, then waits for the running one
  ASSERT_EQ(outcomes.size(), 4u);
  int cancelled = 0;
  for (const auto& outcome : outcomes) {
    if (outcome)
      EXPECT_EQ(*outcome, 1);
    else if (outcome.error() == "task was cancelled")
      ++cancelled;
  }
  // Exactly the three queued jobs are cancelled; the running one finishes with 1.
  EXPECT_EQ(cancelled, 3);
}

TEST_F(BlockingPoolTest, DroppingTheLastHandleInsideAJobIsSafe) {
  // A job that owns an application handle can hold the last reference to the pool: the
  // pool is then destroyed on its own worker, which must neither deadlock nor crash.
  auto pool = std::make_shared<BlockingPool>(2);
  std::weak_ptr<BlockingPool> watch = pool;
  std::promise<void> answered;
  BlockingPool* raw = pool.get();
  // The job captures a copy of the shared pointer. After the reset below it holds the last
  // reference, so the pool is destroyed on its own worker thread.
  raw->spawn_blocking<int>([owner = pool] { return owner ? 0 : 1; },
                           [&](Outcome<int>) { answered.set_value(); });
  pool.reset();
  answered.get_future().get();
  // Destruction happens on the worker after the callback, so this polls for up to 500 × 10 ms = 5
  // s until the weak pointer expires.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessavo
