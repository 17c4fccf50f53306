/*
 * Turns the compiled-in JSON text into the application context. parse_constant parses a whole
 * constant, and field reads one member from it. Both turn any parse, missing-key or type error
 * into a panic that names the constant and the key, so a malformed constant stops start-up instead
 * of leaving a partly filled config. build_app_context joins the parsed configuration and package
 * information with the given assets and the icon. build_context_on_thread runs such a body on a
 * named thread, waits for it, and returns its result or ends the process.
 */
#include "app/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config_files.hpp"
#include "common/panic.hpp"

namespace tessavo::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

nlohmann::json parse_constant(std::string_view name, std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    panic(fmt::format("the compiled-in {} does not parse: {}", name, e.what()));
  }
}

// at() throws for a missing key and get() throws for a value of the wrong type, so both reach the
// same panic with `where` and the key in its text.
template <class T>
T field(const nlohmann::json& object, const char* key, std::string_view where) {
  try {
    return object.at(key).get<T>();
  } catch (const nlohmann::json::exception& e) {
    panic(fmt::format("the compiled-in {} has no valid \"{}\": {}", where, key, e.what()));
  }
}

}  // namespace

AppConfig parse_app_config(std::string_view text) {
  constexpr std::string_view where = "application configuration";
  const auto root = parse_constant(where, text);
  AppConfig config;
  config.product_name = field<std::string>(root, "productName", where);
  config.version = field<std::string>(root, "version", where);
  config.identifier = field<std::string>(root, "identifier", where);
  const auto app = field<nlohmann::json>(root, "app", where);
  // Every window entry must carry all seven members, and a single missing one panics for the whole
  // configuration.
  for (const auto& window : field<nlohmann::json>(app, "windows", where)) {
    config.windows.push_back(
        {field<std::string>(window, "label", where), field<std::string>(window, "url", where),
         field<std::string>(window, "title", where), field<double>(window, "width", where),
         field<double>(window, "height", where), field<double>(window, "minWidth", where),
         field<double>(window, "minHeight", where)});
  }
  config.csp = field<std::string>(field<nlohmann::json>(app, "security", where), "csp", where);
  const auto bundle = field<nlohmann::json>(root, "bundle", where);
  // frontendDist is read from the top-level "build" object, not from "bundle", even though it is
  // stored in config.bundle.
  config.bundle.frontend_dist =
      field<std::string>(field<nlohmann::json>(root, "build", where), "frontendDist", where);
  config.bundle.icons = field<std::vector<std::string>>(bundle, "icon", where);
  config.bundle.external_bins = field<std::vector<std::string>>(bundle, "externalBin", where);
  config.bundle.resources = field<std::vector<std::string>>(bundle, "resources", where);
  const auto updater =
      field<nlohmann::json>(field<nlohmann::json>(root, "plugins", where), "updater", where);
  config.updater.endpoints = field<std::vector<std::string>>(updater, "endpoints", where);
  config.updater.pubkey = field<std::string>(updater, "pubkey", where);
  return config;
}

PackageInfo parse_package_info(std::string_view text) {
  constexpr std::string_view where = "package information";
  const auto root = parse_constant(where, text);
  return {field<std::string>(root, "name", where), field<std::string>(root, "version", where),
          field<std::string>(root, "authors", where),
          field<std::string>(root, "description", where),
          field<std::string>(root, "package", where)};
}

AppContext build_app_context(AssetSet assets) {
  return {parse_app_config(config_file("tessavo.conf.json")), std::move(assets),
          default_window_icon(), parse_package_info(config_file("package-info.json"))};
}

AppContext context_thread_main(AssetSet assets) { return build_app_context(std::move(assets)); }

AppContext build_context_on_thread(AssetSet assets, std::function<AppContext(AssetSet)> body) {
  // The shared optional lets the thread write the result and lets this function tell a body that
  // returned from one that did not. If the body panics, emplace is never reached and the optional
  // stays empty.
  auto result = std::make_shared<std::optional<AppContext>>();
  auto thread = spawn_thread(
      "create-generated-app-context",
      [result, body = std::move(body), assets = std::move(assets)]() mutable {
        result->emplace(body(std::move(assets)));
      },
      kContextStackBytes);
  if (!thread) panic("unable to create thread with 8MiB stack");
  // A failed join and an empty result are both treated as a panic in the body. _Exit skips
  // destructors and atexit handlers, so standard error is flushed by hand first.
  if (!thread->join() || !result->has_value()) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(**result);
}

}  // namespace tessavo::app
