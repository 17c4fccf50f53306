#pragma once
// The application context: the configuration compiled in from config/, the embedded web
// interface, the default window icon and the package information. Built once at
// start-up on its own thread, read-only afterwards.
#include <functional>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "platform/window_shell.hpp"

namespace tessavo::app {

struct WindowConfig {
  std::string label;
  std::string url;  // an application asset
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a two-line minisign public key
};

struct BundleConfig {
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  std::vector<std::string> resources;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // without script-src, which each page adds with its hash sources
  BundleConfig bundle;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  AssetSet assets;
  platform::RgbaIcon default_window_icon;  // 32 x 32 RGBA, also the tray icon
  PackageInfo package;
};

// Generated at build time from icons/32x32.png.
platform::RgbaIcon default_window_icon();

// Parses the compiled-in configuration; a constant that does not parse is a panic.
AppConfig parse_app_config(std::string_view text);
PackageInfo parse_package_info(std::string_view text);

// Assembles the context from the compiled-in constants and `assets`.
AppContext build_app_context(AssetSet assets);

// The body of the context thread.
AppContext context_thread_main(AssetSet assets);

// Runs `body` on a named thread with an 8 MiB stack and waits for it. A thread that
// cannot be created is a panic; a body that panics (the hook has reported it already)
// ends the process with exit code 101 after one line on standard error.
AppContext build_context_on_thread(AssetSet assets,
                                   std::function<AppContext(AssetSet)> body = context_thread_main);

}  // namespace tessavo::app
