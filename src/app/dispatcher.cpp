#include "app/handlers.hpp"

namespace tessavo::app {

bool invoke_handler(const platform::AppHandle&, platform::CommandCall&) { return false; }

}  // namespace tessavo::app
