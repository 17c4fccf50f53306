// The process entry: start-up runs on the main thread and ends inside the GTK event loop.
#include "app/run.hpp"
#include "platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  const auto options = tessavo::platform::gtk::parse_shell_options(argc, argv);
  tessavo::app::run([&options](tessavo::app::AppBuilder builder, tessavo::app::AppContext context,
                               tessavo::app::RunEventCallback on_run) {
    return tessavo::platform::gtk::run_event_loop(options, std::move(builder), std::move(context),
                                                  std::move(on_run));
  });
}
