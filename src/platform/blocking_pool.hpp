#pragma once
// The asynchronous run time's blocking pool: jobs that may wait (sockets, child
// processes, sleeps) run here, never on the main loop. A job that panics or is dropped
// at shutdown completes with an error text describing why it gave no result.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/panic.hpp"

namespace tessavo::platform {

class BlockingPool {
 public:
  // Threads are started on demand, up to `max_threads`.
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread, then `done` on that same thread with the job's value,
  // or with the description of why it gave none: the panic's message, or
  // "task was cancelled" when the pool shuts down first. Works for T = void as well.
  template <class T>
  void spawn_blocking(std::function<T()> job,
                      std::function<void(std::expected<T, std::string>)> done) {
    submit([job = std::move(job), done = std::move(done)](bool cancelled) mutable {
      if (cancelled) return done(std::unexpected(std::string("task was cancelled")));
      auto result = catch_panic(job);
      if (!result) return done(std::unexpected(std::move(result.error())));
      if constexpr (std::is_void_v<T>)
        done({});
      else
        done(std::move(*result));
    });
  }

 private:
  // Shared with the worker threads, so a worker that drops the last handle to the pool
  // (a job holding an application handle) can outlive the pool object safely.
  struct Shared;

  void submit(std::function<void(bool cancelled)> job);

  std::shared_ptr<Shared> shared_;
};

}  // namespace tessavo::platform
