#pragma once
// The three commands that talk to the backend. Each takes the call over and answers it
// later; the calling (main) thread never waits for the backend. A forwarded request runs
// on the main loop's non-blocking socket watches; waiting for the backend's address and
// the manual restart run on the blocking pool.
#include <functional>
#include <optional>
#include <string>

#include "backend/backend_state.hpp"
#include "backend/forwarder.hpp"
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

// The work behind the commands; tests replace it to make a job fail or panic.
struct BackendWork {
  std::function<void(const platform::AppHandle&, const backend::BackendInfo&, const std::string&,
                     const std::string&, const std::optional<std::string>&, backend::ForwardDone)>
      forward = [](const platform::AppHandle& app, const backend::BackendInfo& info,
                   const std::string& method, const std::string& path,
                   const std::optional<std::string>& body, backend::ForwardDone done) {
        backend::start_backend_request(app.shell().io_loop(), info, method, path, body,
                                       std::move(done), {}, &app.pool());
      };
  std::function<Result<backend::BackendInfo>(const platform::AppHandle&)> wait_for_info =
      backend::wait_for_backend_info;
  std::function<Status(const platform::AppHandle&)> restart = backend::perform_backend_restart;
};

// method, path, optional body -> {"status","body"}; "backend not ready" at once when no
// backend address is held; "proxy task panicked: {}" when the forwarder panicked. Called
// on the main loop's thread.
void backend_request(const platform::AppHandle& app, platform::CommandCall call,
                     const BackendWork& work = {});

// -> {"host","port","token"(,"pid")} once known (up to 35 s); "get_backend_info task
// panicked: {}" when the job gives no result.
void get_backend_info(const platform::AppHandle& app, platform::CommandCall call,
                      const BackendWork& work = {});

// -> null after a manual restart; "restart task panicked: {}" when the job gives no result.
void restart_backend(const platform::AppHandle& app, platform::CommandCall call,
                     const BackendWork& work = {});

}  // namespace tessavo::app
