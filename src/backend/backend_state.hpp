#pragma once
// Managed state shared by the set-up step, the readiness waits, the watcher, the manual
// restart, the commands and the quit paths.

namespace tessavo::backend {

struct BackendState {};

}  // namespace tessavo::backend
