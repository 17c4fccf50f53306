#pragma once
// The GLib main loop as the platform's IoLoop: every descriptor watch and every timer of
// it lives in one GLib source on the default main context, so their callbacks run on the
// main thread between the window's own events. One source, not one per watch or timer:
// adding and ending them stays cheap (no source to create, attach and destroy for each
// forwarded request), and each turn of the loop has one source more to look at, whatever
// the number of requests in flight.
#include <glib.h>

#include <map>
#include <unordered_map>

#include "platform/io_loop.hpp"

namespace tessavo::platform::gtk {

class GlibIoLoop final : public IoLoop {
 public:
  GlibIoLoop();
  GlibIoLoop(const GlibIoLoop&) = delete;
  GlibIoLoop& operator=(const GlibIoLoop&) = delete;
  ~GlibIoLoop() override;

  Id watch(int fd, Interest interest, std::function<void()> ready) override;
  Id after(std::chrono::milliseconds delay, std::function<void()> due) override;
  void cancel(Id id) override;

 private:
  struct Source;
  struct Watch {
    gpointer tag;  // the descriptor's record in the source
    std::function<void()> ready;
  };
  struct Timer {
    gint64 due;  // monotonic microseconds
    std::function<void()> callback;
  };

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void run_ready();
  // Wakes the source for the earliest timer, or never when there is none.
  void arm();

  Source* source_;
  Id next_id_ = 1;
  std::unordered_map<Id, Watch> watches_;
  std::unordered_map<Id, Timer> timers_;
  std::multimap<gint64, Id> timers_by_due_;
};

}  // namespace tessavo::platform::gtk
