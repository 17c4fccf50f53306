#include "platform/gtk/glib_io_loop.hpp"

#include <glib-unix.h>

#include <utility>
#include <vector>

#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {

struct GlibIoLoop::Source {
  GSource base;
  GlibIoLoop* loop;
};

namespace {

GSourceFuncs source_funcs = {};

// Errors and hang-ups wake a watch of either kind, so that the owner reads the failure.
GIOCondition condition_of(IoLoop::Interest interest) {
  return static_cast<GIOCondition>((interest == IoLoop::kReadable ? G_IO_IN : G_IO_OUT) | G_IO_ERR |
                                   G_IO_HUP);
}

}  // namespace

GlibIoLoop::GlibIoLoop() {
  source_funcs.dispatch = &GlibIoLoop::dispatch;
  source_ = reinterpret_cast<Source*>(g_source_new(&source_funcs, sizeof(Source)));
  source_->loop = this;
  g_source_set_priority(&source_->base, G_PRIORITY_DEFAULT);
  g_source_set_name(&source_->base, "tessavo io");
  g_source_attach(&source_->base, nullptr);
}

GlibIoLoop::~GlibIoLoop() {
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

IoLoop::Id GlibIoLoop::watch(int fd, Interest interest, std::function<void()> ready) {
  const Id id = next_id_++;
  watches_[id] =
      Watch{g_source_add_unix_fd(&source_->base, fd, condition_of(interest)), std::move(ready)};
  return id;
}

IoLoop::Id GlibIoLoop::after(std::chrono::milliseconds delay, std::function<void()> due) {
  const Id id = next_id_++;
  const gint64 at = g_get_monotonic_time() + std::max<gint64>(0, delay.count()) * 1000;
  timers_[id] = Timer{at, std::move(due)};
  timers_by_due_.emplace(at, id);
  const gint64 armed = g_source_get_ready_time(&source_->base);
  if (armed < 0 || at < armed) g_source_set_ready_time(&source_->base, at);
  return id;
}

void GlibIoLoop::cancel(Id id) {
  if (auto watch = watches_.find(id); watch != watches_.end()) {
    g_source_remove_unix_fd(&source_->base, watch->second.tag);
    watches_.erase(watch);
    return;
  }
  auto timer = timers_.find(id);
  if (timer == timers_.end()) return;
  auto [first, last] = timers_by_due_.equal_range(timer->second.due);
  for (auto it = first; it != last; ++it)
    if (it->second == id) {
      timers_by_due_.erase(it);
      break;
    }
  timers_.erase(timer);
  // The source may wake for it still; it then finds nothing due and sleeps again.
}

gboolean GlibIoLoop::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->loop->run_ready();
  return G_SOURCE_CONTINUE;
}

void GlibIoLoop::run_ready() {
  // Collected first: a callback may add or cancel others (those it cancels do not run).
  std::vector<Id> ready;
  for (const auto& [id, watch] : watches_)
    if (g_source_query_unix_fd(&source_->base, watch.tag) != 0) ready.push_back(id);
  const gint64 now = g_get_monotonic_time();
  for (auto it = timers_by_due_.begin(); it != timers_by_due_.end() && it->first <= now; ++it)
    ready.push_back(it->second);

  for (Id id : ready) {
    if (auto watch = watches_.find(id); watch != watches_.end()) {
      auto callback = watch->second.ready;  // the watch may be cancelled while it runs
      run_guarded(callback);
      continue;
    }
    auto timer = timers_.find(id);
    if (timer == timers_.end()) continue;
    auto callback = std::move(timer->second.callback);
    cancel(id);
    run_guarded(callback);
  }
  arm();
}

void GlibIoLoop::arm() {
  g_source_set_ready_time(&source_->base,
                          timers_by_due_.empty() ? -1 : timers_by_due_.begin()->first);
}

}  // namespace tessavo::platform::gtk
