#pragma once
// The product's fixed identity, shared by the start-up log, crash reports, the bundle,
// the recovery information and the application configuration.
#include <string_view>

namespace tessavo {

inline constexpr std::string_view kProductName = "Tessavo";
inline constexpr std::string_view kAppVersion = "3.0.3";
// Names the per-user configuration, data and log folders.
inline constexpr std::string_view kAppIdentifier = "app.tessavo.desktop";

}  // namespace tessavo
