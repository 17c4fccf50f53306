#include "platform/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessavo::platform {

using Job = std::function<void(bool cancelled)>;

struct BlockingPool::Shared {
  explicit Shared(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  const std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::vector<ThreadHandle> threads;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// Which pool and worker the current thread serves, so the pool's destructor does not
// try to join the thread it runs on (a job can drop the last application handle).
struct WorkerIdentity {
  const void* pool = nullptr;
  std::size_t index = 0;
};
thread_local WorkerIdentity current_worker;

void run_guarded(Job& job, bool cancelled) {
  // A panic in a completion callback has been reported by the hook; the worker lives on.
  (void)catch_panic([&] { job(cancelled); });
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads)
    : shared_(std::make_shared<Shared>(max_threads)) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> cancelled;
  std::vector<ThreadHandle> threads;
  {
    std::scoped_lock lock(shared_->mutex);
    shared_->stopping = true;
    cancelled.swap(shared_->queue);
    threads.swap(shared_->threads);
  }
  shared_->wake.notify_all();
  for (auto& job : cancelled) run_guarded(job, true);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (current_worker.pool == shared_.get() && current_worker.index == i)
      threads[i].detach();
    else
      threads[i].join();
  }
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) {
    lock.unlock();
    return run_guarded(job, true);
  }
  shared_->queue.push_back(std::move(job));
  if (shared_->queue.size() <= shared_->idle) {
    shared_->wake.notify_one();
    return;
  }
  if (shared_->threads.size() >= shared_->max_threads) return;  // waits for a free worker

  const std::size_t index = shared_->threads.size();
  auto worker = [shared = shared_, index] {
    current_worker = {shared.get(), index};
    std::unique_lock lock(shared->mutex);
    for (;;) {
      while (shared->queue.empty() && !shared->stopping) {
        ++shared->idle;
        shared->wake.wait(lock);
        --shared->idle;
      }
      if (shared->stopping) return;
      {
        Job next = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        run_guarded(next, false);
        // `next` is destroyed here, unlocked: its captures may own the pool itself.
      }
      lock.lock();
    }
  };
  auto started = spawn_thread("blocking-" + std::to_string(index), std::move(worker));
  if (started) {
    shared_->threads.push_back(std::move(*started));
    return;
  }
  if (!shared_->threads.empty()) return;  // an existing worker will take it
  // No thread at all can run it: give the job its answer instead of leaving it forever.
  Job orphan = std::move(shared_->queue.back());
  shared_->queue.pop_back();
  lock.unlock();
  run_guarded(orphan, true);
}

}  // namespace tessavo::platform
