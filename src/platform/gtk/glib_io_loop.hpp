#pragma once
// The GLib main loop as the platform's IoLoop: every descriptor watch and every timer of
// it lives in one GLib source on the default main context, so their callbacks run on the
// main thread between the window's own events. The descriptors are watched through one
// epoll set that the source polls: a watch begun or ended is one epoll call, where a
// descriptor added to or removed from GLib's own poll would wake the loop for an extra
// turn each time, which per forwarded request costs more than the request itself.
#include <glib.h>

#include <map>
#include <unordered_map>

#include "platform/io_loop.hpp"
#include "platform/process.hpp"

namespace tessavo::platform::gtk {

class GlibIoLoop final : public IoLoop {
 public:
  GlibIoLoop();
  GlibIoLoop(const GlibIoLoop&) = delete;
  GlibIoLoop& operator=(const GlibIoLoop&) = delete;
  ~GlibIoLoop() override;

  // One watch per descriptor at a time.
  Id watch(int fd, Interest interest, std::function<void()> ready) override;
  Id after(std::chrono::milliseconds delay, std::function<void()> due) override;
  void cancel(Id id) override;

 private:
  struct Source;
  struct Watch {
    int fd;
    std::function<void()> ready;
  };
  struct Timer {
    gint64 due;  // monotonic microseconds
    std::function<void()> callback;
  };

  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void run_ready();

  Fd epoll_;
  Source* source_;
  Id next_id_ = 1;
  std::unordered_map<Id, Watch> watches_;
  std::unordered_map<Id, Timer> timers_;
  std::multimap<gint64, Id> timers_by_due_;
};

}  // namespace tessavo::platform::gtk
