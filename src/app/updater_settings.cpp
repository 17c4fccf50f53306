/*
 * Builds updater settings anew on each call from the bundled tessavo.conf.json and the running
 * executable. Only the first configured endpoint is used. When the executable's path cannot be
 * found, its error is kept instead of an install target. An override set through
 * override_updater_settings, stored atomically, runs last and can change any field.
 */
#include "app/updater_settings.hpp"

#include <atomic>

#include "app/app_context.hpp"
#include "app/config_files.hpp"
#include "common/app_identity.hpp"
#include "platform/relaunch.hpp"

namespace tessavo::app {
namespace {

std::atomic<UpdaterSettingsOverride> settings_override{nullptr};

}  // namespace

void override_updater_settings(UpdaterSettingsOverride change) { settings_override = change; }

updater::UpdaterSettings updater_settings() {
  const AppConfig config = parse_app_config(config_file("tessavo.conf.json"));
  updater::UpdaterSettings settings;
  if (!config.updater.endpoints.empty()) settings.endpoint = config.updater.endpoints.front();
  settings.pubkey = config.updater.pubkey;
  settings.current_version = std::string(kAppVersion);
  if (auto target = platform::own_executable())
    settings.install_target = *target;
  else
    settings.install_target_error = target.error();
  if (const auto change = settings_override.load()) change(settings);
  return settings;
}

}  // namespace tessavo::app
