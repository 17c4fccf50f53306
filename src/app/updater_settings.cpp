#include "app/updater_settings.hpp"

#include "app/app_context.hpp"
#include "app/config_files.hpp"
#include "common/app_identity.hpp"
#include "common/text.hpp"
#include "platform/relaunch.hpp"

namespace tessavo::app {

updater::UpdaterSettings updater_settings() {
  const AppConfig config = parse_app_config(config_file("tessavo.conf.json"));
  updater::UpdaterSettings settings;
  if (!config.updater.endpoints.empty()) settings.endpoint = config.updater.endpoints.front();
  settings.pubkey = config.updater.pubkey;
  settings.current_version = std::string(kAppVersion);
#ifdef TESSAVO_TEST_HOOKS
  if (auto endpoint = env_text("TESSAVO_TEST_UPDATE_ENDPOINT")) settings.endpoint = *endpoint;
  if (auto ca = env_text("TESSAVO_TEST_UPDATE_CA")) settings.https.ca_file = *ca;
  if (auto pubkey = env_text("TESSAVO_TEST_UPDATE_PUBKEY")) settings.pubkey = *pubkey;
#endif
  if (auto target = platform::own_executable())
    settings.install_target = *target;
  else
    settings.install_target_error = target.error();
  return settings;
}

}  // namespace tessavo::app
