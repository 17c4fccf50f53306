#pragma once
// A key grabber for unit tests: records what is grabbed, and refuses the chords listed in
// `taken` as another application would.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace tessavo::testing {

struct GrabLog {
  std::vector<std::string> grabbed;  // chord texts currently grabbed, in grab order
  std::vector<std::string> taken;    // chord texts another application holds
};

class FakeKeyGrabber : public platform::KeyGrabber {
 public:
  explicit FakeKeyGrabber(std::shared_ptr<GrabLog> log) : log_(std::move(log)) {}

  Status grab(const platform::KeyChord& chord) override {
    const std::string text = platform::chord_text(chord);
    if (std::ranges::find(log_->taken, text) != log_->taken.end())
      return fail(text + " is already taken by another application");
    log_->grabbed.push_back(text);
    return {};
  }
  void ungrab(const platform::KeyChord& chord) override {
    std::erase(log_->grabbed, platform::chord_text(chord));
  }

 private:
  std::shared_ptr<GrabLog> log_;
};

}  // namespace tessavo::testing
