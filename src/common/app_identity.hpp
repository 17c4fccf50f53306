#pragma once
// The product's fixed identity, shared by the start-up log, crash reports, the bundle,
// the recovery information and the application configuration.
#include <string_view>

namespace tessavo {

inline constexpr std::string_view kProductName = "Tessavo";
inline constexpr std::string_view kAppVersion = "3.0.3";
// Names the per-user configuration, data and log folders.
inline constexpr std::string_view kAppIdentifier = "app.tessavo.desktop";

// The operating system and architecture the shell was built for, as crash reports and
// the bundle name them (plain C strings: the fatal-signal report reads them too).
#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
inline constexpr const char* kArch = "x86";
#else
inline constexpr const char* kArch = "unknown";
#endif
inline constexpr const char* kOs = "linux";

}  // namespace tessavo
