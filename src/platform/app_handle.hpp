#pragma once
// The application handle passed to every handler, command and supervisor thread: the
// window shell, the managed state looked up by type and the blocking pool. Copies are
// cheap and may be used from any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "common/panic.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::platform {

// Managed state: one object per type, registered before the event loop starts.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::scoped_lock lock(mutex_);
    auto [it, inserted] = entries_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      panic(std::string("state for type '") + typeid(T).name() + "' is already managed");
  }

  template <class T>
  T& get() const {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end())
      panic(std::string("state not managed for type '") + typeid(T).name() +
            "'; it was looked up before it was registered");
    return *static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

class AppHandle {
 public:
  AppHandle(std::shared_ptr<WindowShell> shell, std::shared_ptr<StateRegistry> states,
            std::shared_ptr<BlockingPool> pool)
      : shell_(std::move(shell)), states_(std::move(states)), pool_(std::move(pool)) {}

  WindowShell& shell() const { return *shell_; }
  // For callbacks the shell itself keeps: a strong handle there would keep the shell alive
  // forever.
  std::weak_ptr<WindowShell> weak_shell() const { return shell_; }
  BlockingPool& pool() const { return *pool_; }

  template <class T>
  T& state() const {
    return states_->get<T>();
  }

  std::shared_ptr<Window> get_window(std::string_view label) const {
    return shell_->get_window(label);
  }
  void emit(std::string_view event, const Json& payload) const { shell_->emit(event, payload); }
  void exit(int code) const { shell_->exit(code); }

 private:
  std::shared_ptr<WindowShell> shell_;
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace tessavo::platform
