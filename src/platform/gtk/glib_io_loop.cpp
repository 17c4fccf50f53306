#include "platform/gtk/glib_io_loop.hpp"

#include <glib-unix.h>

#include <utility>

#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {

struct GlibIoLoop::Entry {
  GlibIoLoop* loop;
  Id id;
  std::function<void()> callback;
};

GlibIoLoop::~GlibIoLoop() {
  for (const auto& [id, tag] : live_) g_source_remove(tag);
}

IoLoop::Id GlibIoLoop::watch(int fd, Interest interest, std::function<void()> ready) {
  const Id id = next_id_++;
  // Errors and hang-ups wake a watch of either kind, so that the owner reads the failure.
  const auto condition =
      static_cast<GIOCondition>((interest == kReadable ? G_IO_IN : G_IO_OUT) | G_IO_ERR | G_IO_HUP);
  live_[id] = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, &GlibIoLoop::on_fd,
                                 new Entry{this, id, std::move(ready)}, &GlibIoLoop::drop_entry);
  return id;
}

IoLoop::Id GlibIoLoop::after(std::chrono::milliseconds delay, std::function<void()> due) {
  const Id id = next_id_++;
  const auto milliseconds = static_cast<guint>(delay.count() < 0 ? 0 : delay.count());
  live_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, &GlibIoLoop::on_timer,
                                 new Entry{this, id, std::move(due)}, &GlibIoLoop::drop_entry);
  return id;
}

void GlibIoLoop::cancel(Id id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // A source removed while it dispatches keeps its entry until the dispatch returns.
  g_source_remove(it->second);
  live_.erase(it);
}

gboolean GlibIoLoop::on_fd(gint, GIOCondition, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  run_guarded(entry->callback);
  return G_SOURCE_CONTINUE;
}

gboolean GlibIoLoop::on_timer(gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  entry->loop->live_.erase(entry->id);  // GLib removes it when this returns
  run_guarded(entry->callback);
  return G_SOURCE_REMOVE;
}

void GlibIoLoop::drop_entry(gpointer data) { delete static_cast<Entry*>(data); }

}  // namespace tessavo::platform::gtk
