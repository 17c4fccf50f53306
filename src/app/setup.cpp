#include "app/handlers.hpp"

namespace tessavo::app {

Status setup_app(const platform::AppHandle&) { return {}; }

}  // namespace tessavo::app
