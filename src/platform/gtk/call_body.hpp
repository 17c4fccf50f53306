#pragma once
// The body of a request on the command path, read and parsed without holding up the
// main loop: a short body at once, a long one on a reader thread of its own, and one past
// kMaxCallBodyBytes not read further than its first bytes beyond that bound.
#include <webkit2/webkit2.h>

#include <functional>

#include "platform/window_shell.hpp"

namespace tessavo::platform::gtk {

struct CallBody {
  Json parsed;  // discarded when the body is missing, unreadable or malformed
  bool too_long = false;
};

// Reads `request`'s body; `done` runs on the main thread: before this returns when the
// body is short, else once the reader thread has read and parsed it. Long bodies are read
// one at a time, so the page cannot make the shell hold more than one of them at once.
void read_call_body(WebKitURISchemeRequest* request, std::function<void(CallBody)> done);

}  // namespace tessavo::platform::gtk
