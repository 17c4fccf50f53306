// The compiled-in configuration and the thread that builds the context from it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/config_files.hpp"
#include "app/updater_settings.hpp"
#include "common/app_identity.hpp"
#include "common/panic.hpp"
#include "support/scratch_env.hpp"

namespace tessavo::app {
namespace {

// Decodes standard padded Base64 through libsodium. A buffer as long as the input always suffices,
// because decoding shrinks the data; invalid input gives an empty string, which the caller's size
// and prefix checks then reject.
std::string base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  return {reinterpret_cast<const char*>(out.data()), size};
}

// The configuration and package files must agree with the compiled-in identity constants, so a
// version bump that misses one of them fails here.
TEST(AppConfig, MatchesTheProductIdentity) {
  const auto config = parse_app_config(config_file("tessavo.conf.json"));
  EXPECT_EQ(config.product_name, kProductName);
  EXPECT_EQ(config.version, kAppVersion);
  EXPECT_EQ(config.identifier, kAppIdentifier);
  const auto package = parse_package_info(config_file("package-info.json"));
  EXPECT_EQ(package.name, "Tessavo");
  EXPECT_EQ(package.version, kAppVersion);
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Desktop shell for the local Tessavo");
  EXPECT_EQ(package.package_name, "tessavo-desktop");
}

// Exactly one window is expected, and its sizes are compared as exact doubles.
TEST(AppConfig, HasTheOneMainWindow) {
  const auto config = parse_app_config(config_file("tessavo.conf.json"));
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Tessavo");
  EXPECT_EQ(window.width, 1100.0);
  EXPECT_EQ(window.height, 720.0);
  EXPECT_EQ(window.min_width, 820.0);
  EXPECT_EQ(window.min_height, 520.0);
}

// The whole policy string is pinned, so any added or loosened source fails the equality.
TEST(AppConfig, PolicyAllowsOnlyTheAppOriginAndTheCommandChannelAndNoFrames) {
  const auto config = parse_app_config(config_file("tessavo.conf.json"));
  EXPECT_EQ(config.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "media-src 'self' blob: data:; connect-src ipc: tessavo://localhost; "
            "frame-src 'none'; object-src 'none'");
  // Each page adds script-src itself, with the hash sources of the build.
  EXPECT_EQ(config.csp.find("script-src"), std::string::npos);
}

// Only the endpoint's scheme and path are checked, not its host.
TEST(AppConfig, BundleAndUpdaterSettings) {
  const auto config = parse_app_config(config_file("tessavo.conf.json"));
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.bundle.external_bins, std::vector<std::string>{"binaries/tessavo-backend"});
  EXPECT_TRUE(config.bundle.resources.empty());
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/updates/latest.json"));
}

// The settings must equal the compiled configuration's values even with these variables set, and
// no CA file may be picked up.
TEST(UpdaterSettings, TheShellTakesNoneFromTheEnvironment) {
  // The variables the end-to-end tests' own build reads: the shell itself must ignore
  // them, or anyone who can set its environment chooses what it installs.
  testing::EnvGuard env;
  env.set("TESSAVO_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/updates/latest.json");
  env.set("TESSAVO_TEST_UPDATE_CA", "/tmp/attacker-ca.pem");
  env.set("TESSAVO_TEST_UPDATE_PUBKEY", "YXR0YWNrZXIga2V5");
  const auto config = parse_app_config(config_file("tessavo.conf.json"));
  const auto settings = updater_settings();
  EXPECT_EQ(settings.endpoint, config.updater.endpoints.front());
  EXPECT_EQ(settings.pubkey, config.updater.pubkey);
  EXPECT_FALSE(settings.https.ca_file.has_value());
  EXPECT_EQ(settings.current_version, kAppVersion);
}

TEST(AppConfig, UpdaterKeyIsATwoLineMinisignPublicKey) {
  ASSERT_GE(sodium_init(), 0);
  const auto pubkey = parse_app_config(config_file("tessavo.conf.json")).updater.pubkey;
  // The encoded length is pinned, so a key file of any other length fails here before decoding.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto text = base64_decode(pubkey);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  ASSERT_TRUE(text.ends_with("\n"));
  // The key line runs from after the first newline up to the final newline, which it leaves out.
  const auto key_line = text.substr(newline + 1, text.size() - newline - 2);
  const auto key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the same key id (little-endian, upper-case hex).
  std::string id_hex;
  // Bytes 2 to 9 hold the key id; reading them from 9 down to 2 prints the last byte first,
  // matching the hex that the comment line holds.
  for (int i = 9; i >= 2; --i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(key[i]));
    id_hex += byte;
  }
  EXPECT_EQ(text.substr(0, newline), "untrusted comment: minisign public key " + id_hex);
}

TEST(AppContext, CarriesTheDefaultWindowIconAsRgba) {
  const auto context = build_app_context(AssetSet{});
  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  // A 32 by 32 icon at four bytes a pixel is 32 × 32 × 4 = 4096 bytes.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(AppConfig, AConstantThatDoesNotParseIsAPanic) {
  const char* broken[] = {
      "{",                                          // not JSON
      "[]",                                         // not an object
      R"({"productName": "Tessavo"})",              // members missing
      R"({"productName": 3, "version": "3.0.3"})",  // wrong type
  };
  for (const char* text : broken) {
    // catch_panic gives no value when the call panicked, so each malformed text must panic rather
    // than return.
    auto outcome = catch_panic([&] { (void)parse_app_config(text); });
    EXPECT_FALSE(outcome.has_value()) << text;
  }
}

// The body runs on the context thread itself, so the name and stack size it reads are that
// thread's.
TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  auto context = build_context_on_thread(AssetSet{}, [&](AssetSet assets) {
    name = current_thread_name();
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension, so this test needs glibc.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(std::move(assets));
  });
  EXPECT_EQ(context.config.version, kAppVersion);
  EXPECT_NE(name.find("context"), std::string::npos) << name;
  // 8 × 1024 × 1024 is 8388608 bytes; only a lower bound is checked, since the system may round
  // the size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, HandsTheAssetsToTheBody) {
  AssetSet assets;
  assets.script_hash_sources = {"'sha256-x'"};
  // The real thread body must hand the assets on to the built context unchanged.
  auto context = build_context_on_thread(std::move(assets), context_thread_main);
  EXPECT_EQ(context.assets.script_hash_sources, std::vector<std::string>{"'sha256-x'"});
}

TEST(ContextThreadDeathTest, APanickingBuildEndsTheProcessWith101AndOneLine) {
  // The threadsafe style runs the dying code in a freshly started copy of the test binary, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must exit with code 101 and print exactly this line, matched as a pattern against
  // its error output.
  EXPECT_EXIT(build_context_on_thread(
                  AssetSet{}, [](AssetSet) -> AppContext { panic("a constant does not parse"); }),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation\n");
}

}  // namespace
}  // namespace tessavo::app
