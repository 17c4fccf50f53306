#pragma once
// The GLib main loop as the platform's IoLoop: descriptor watches and timers are GLib
// sources on the default main context, so their callbacks run on the main thread between
// the window's own events.
#include <glib.h>

#include <unordered_map>

#include "platform/io_loop.hpp"

namespace tessavo::platform::gtk {

class GlibIoLoop final : public IoLoop {
 public:
  GlibIoLoop() = default;
  GlibIoLoop(const GlibIoLoop&) = delete;
  GlibIoLoop& operator=(const GlibIoLoop&) = delete;
  ~GlibIoLoop() override;

  Id watch(int fd, Interest interest, std::function<void()> ready) override;
  Id after(std::chrono::milliseconds delay, std::function<void()> due) override;
  void cancel(Id id) override;

 private:
  struct Entry;
  static gboolean on_fd(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_timer(gpointer data);
  static void drop_entry(gpointer data);

  Id next_id_ = 1;
  std::unordered_map<Id, guint> live_;  // id -> GLib source tag, while the source exists
};

}  // namespace tessavo::platform::gtk
