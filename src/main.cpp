// The process entry: start-up runs on the main thread and ends inside the GTK event loop.
#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"
#include "common/panic.hpp"
#include "platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  const auto options = tessavo::platform::gtk::parse_shell_options(argc, argv);
  // run() never returns; a panic on the main thread ends the process with code 101 once
  // the hook has reported it.
  (void)tessavo::catch_panic([&] {
    tessavo::app::run([&options](tessavo::app::AppBuilder builder, tessavo::app::AppContext context,
                                 tessavo::app::RunEventCallback on_run) {
      return tessavo::platform::gtk::run_event_loop(options, std::move(builder), std::move(context),
                                                    std::move(on_run));
    });
  });
  std::fflush(nullptr);
  std::_Exit(101);
}
