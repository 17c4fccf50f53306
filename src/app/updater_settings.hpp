#pragma once
// The updater plugin's settings: the endpoint and public key of the application
// configuration, the running version and the executable an update replaces.
#include "updater/updater.hpp"

namespace tessavo::app {

// A build configured with TESSAVO_TEST_HOOKS=ON (every build type but Release) also
// reads TESSAVO_TEST_UPDATE_ENDPOINT, TESSAVO_TEST_UPDATE_CA and TESSAVO_TEST_UPDATE_PUBKEY,
// which point it at a local test server with its own certificate authority and key pair.
// Any other build never reads them.
updater::UpdaterSettings updater_settings();

}  // namespace tessavo::app
