#pragma once
// Loopback TCP helpers for the engine's port.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tessavo::engine {

// A port that the system just handed out on 127.0.0.1 (the listener is closed again).
std::optional<std::uint16_t> pick_free_loopback_port();

// Whether something accepts a connection on 127.0.0.1:`port` within `timeout`.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tessavo::engine
