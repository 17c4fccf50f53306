#include "platform/gtk/glib_io_loop.hpp"

#include <sys/epoll.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "platform/gtk/main_loop.hpp"

namespace tessavo::platform::gtk {

struct GlibIoLoop::Source {
  GSource base;
  GlibIoLoop* loop;
};

namespace {

GSourceFuncs source_funcs = {};

// Errors and hang-ups wake a watch of either kind, so that the owner reads the failure.
std::uint32_t events_of(IoLoop::Interest interest) {
  return (interest == IoLoop::kReadable ? EPOLLIN : EPOLLOUT) | EPOLLERR | EPOLLHUP;
}

}  // namespace

GlibIoLoop::GlibIoLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) panic("cannot create the I/O loop's epoll set: " + os_error_text(errno));
  source_funcs.prepare = &GlibIoLoop::prepare;
  source_funcs.check = &GlibIoLoop::check;
  source_funcs.dispatch = &GlibIoLoop::dispatch;
  source_ = reinterpret_cast<Source*>(g_source_new(&source_funcs, sizeof(Source)));
  source_->loop = this;
  // The web engine's messages from the page are dispatched at this priority. At a higher
  // one, a backend that keeps the socket readable (a reply of many megabytes) would hold
  // back every call of the page until the whole reply was read.
  g_source_set_priority(&source_->base, G_PRIORITY_HIGH_IDLE);
  g_source_set_name(&source_->base, "tessavo io");
  g_source_add_unix_fd(&source_->base, epoll_.get(), G_IO_IN);
  g_source_attach(&source_->base, nullptr);
}

GlibIoLoop::~GlibIoLoop() {
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

IoLoop::Id GlibIoLoop::watch(int fd, Interest interest, std::function<void()> ready) {
  const Id id = next_id_++;
  epoll_event event{};
  event.events = events_of(interest);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    panic(fmt::format("cannot watch descriptor {}: {}", fd, os_error_text(errno)));
  watches_[id] = Watch{fd, std::move(ready)};
  return id;
}

IoLoop::Id GlibIoLoop::after(std::chrono::milliseconds delay, std::function<void()> due) {
  const Id id = next_id_++;
  const gint64 at = g_get_monotonic_time() + std::max<gint64>(0, delay.count()) * 1000;
  timers_[id] = Timer{at, std::move(due)};
  timers_by_due_.emplace(at, id);
  return id;
}

void GlibIoLoop::cancel(Id id) {
  if (auto watch = watches_.find(id); watch != watches_.end()) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch->second.fd, nullptr);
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
}

// The loop's wait ends by the earliest timer. (Asked on every turn of the loop, unlike a
// ready time, whose every change would wake the loop through its event descriptor.)
gboolean GlibIoLoop::prepare(GSource* source, gint* timeout) {
  const auto& due = reinterpret_cast<Source*>(source)->loop->timers_by_due_;
  if (due.empty()) {
    *timeout = -1;
    return FALSE;
  }
  const gint64 wait = due.begin()->first - g_source_get_time(source);
  if (wait <= 0) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = static_cast<gint>(std::min<gint64>((wait + 999) / 1000, G_MAXINT));
  return FALSE;
}

// A timer is due; ready descriptors make GLib dispatch the source by themselves.
gboolean GlibIoLoop::check(GSource* source) {
  const auto& due = reinterpret_cast<Source*>(source)->loop->timers_by_due_;
  return !due.empty() && due.begin()->first <= g_source_get_time(source);
}

gboolean GlibIoLoop::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->loop->run_ready();
  return G_SOURCE_CONTINUE;
}

void GlibIoLoop::run_ready() {
  // Collected first: a callback may add or cancel others (those it cancels do not run).
  // Descriptors beyond one batch stay ready in the set, and so wake the next turn.
  std::vector<Id> ready;
  epoll_event events[64];
  const int count = ::epoll_wait(epoll_.get(), events, std::size(events), 0);
  for (int i = 0; i < count; ++i) ready.push_back(events[i].data.u64);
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
}

}  // namespace tessavo::platform::gtk
