#include "app/handlers.hpp"

namespace tessavo::app {

bool route_call(const platform::AppHandle& app, platform::CommandCall& call) {
  return invoke_handler(app, call);
}

}  // namespace tessavo::app
