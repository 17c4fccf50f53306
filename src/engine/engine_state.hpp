#pragma once
// Managed state of the local engine.

namespace tessavo::engine {

struct EngineState {};

}  // namespace tessavo::engine
