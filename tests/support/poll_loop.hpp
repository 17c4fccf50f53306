#pragma once
// The platform's IoLoop for unit tests: a poll() loop that the test runs on its own thread
// until what it waits for has happened.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "platform/io_loop.hpp"

namespace tessavo::testing {

class PollLoop final : public platform::IoLoop {
 public:
  Id watch(int fd, Interest interest, std::function<void()> ready) override {
    const Id id = next_id_++;
    watches_[id] = Watch{fd, interest, std::move(ready)};
    return id;
  }

  Id after(std::chrono::milliseconds delay, std::function<void()> due) override {
    const Id id = next_id_++;
    timers_[id] = Timer{Clock::now() + delay, std::move(due)};
    return id;
  }

  void cancel(Id id) override {
    watches_.erase(id);
    timers_.erase(id);
  }

  // Runs watches and timers until `done()` holds or `limit` has passed; whether it held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= end) return false;
      run_once(std::min(end - now, std::chrono::duration_cast<Clock::duration>(kPollSlice)));
    }
    return true;
  }

  std::size_t pending() const { return watches_.size() + timers_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A predicate may change from another thread (a pool job answering): look again often.
  static constexpr std::chrono::milliseconds kPollSlice{10};

  struct Watch {
    int fd;
    Interest interest;
    std::function<void()> ready;
  };
  struct Timer {
    Clock::time_point due;
    std::function<void()> callback;
  };

  void run_once(Clock::duration longest) {
    auto wait = longest;
    for (const auto& [id, timer] : timers_) wait = std::min(wait, timer.due - Clock::now());
    std::vector<pollfd> fds;
    std::vector<Id> ids;
    for (const auto& [id, watch] : watches_) {
      const short events = watch.interest == kReadable ? POLLIN : POLLOUT;
      fds.push_back({watch.fd, events, 0});
      ids.push_back(id);
    }
    const auto millis =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()))
            .count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(millis)) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = watches_.find(ids[i]);
        if (it == watches_.end()) continue;  // cancelled by an earlier callback
        auto ready = it->second.ready;       // the callback may cancel its own watch
        ready();
      }
    }
    std::vector<Id> due;
    for (const auto& [id, timer] : timers_)
      if (timer.due <= Clock::now()) due.push_back(id);
    for (Id id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      auto callback = std::move(it->second.callback);
      timers_.erase(it);
      callback();
    }
  }

  Id next_id_ = 1;
  std::map<Id, Watch> watches_;
  std::map<Id, Timer> timers_;
};

}  // namespace tessavo::testing
