#pragma once
// The updater plugin's settings: the endpoint and public key of the application
// configuration, the running version and the executable an update replaces.
#include "updater/updater.hpp"

namespace tessavo::app {

// The settings the updater is made with, on its first use.
updater::UpdaterSettings updater_settings();

// Changes the settings updater_settings() gives, before the updater is made. The shell
// itself installs none: only the end-to-end tests' own build of it
// (tests/fixtures/update_test_shell) does, to point the updater at a local test host with
// its own certificate authority and key. So the executable that scripts/run builds takes
// its update endpoint, key and certificate authorities from the configuration alone.
using UpdaterSettingsOverride = void (*)(updater::UpdaterSettings& settings);
void override_updater_settings(UpdaterSettingsOverride change);

}  // namespace tessavo::app
