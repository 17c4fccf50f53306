#pragma once
// A responder that records every answer, so tests can check that a call was answered
// exactly once and with what.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/window_shell.hpp"

namespace tessavo::testing {

// A resolved value (as compact JSON text) or a rejection text.
struct Answer {
  bool resolved = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

inline Answer resolved(std::string json) { return {true, std::move(json)}; }
inline Answer rejected(std::string error) { return {false, std::move(error)}; }

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.resolved ? "resolved " : "rejected ") << answer.text;
}

class RecordingResponder : public platform::Responder {
 public:
  void resolve(platform::Json value) override { record({true, value.dump()}); }
  void reject(std::string error) override { record({false, std::move(error)}); }

  std::vector<Answer> answers() const {
    std::scoped_lock lock(mutex_);
    return answers_;
  }

  // The first answer, waiting up to `timeout` for it.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }

 private:
  void record(Answer answer) {
    std::scoped_lock lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

inline platform::CommandCall make_call(std::string name, platform::Json args,
                                       std::shared_ptr<RecordingResponder> responder) {
  platform::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window_label = "main";
  call.from_app_assets = true;
  call.responder = std::move(responder);
  return call;
}

}  // namespace tessavo::testing
