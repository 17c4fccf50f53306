/*
 * Checks the permission rules in three layers: pattern_matches, the shipped set from
 * app_permission_set, and PermissionSet::parse on small JSON texts. The pattern cases define the
 * glob: only "*" is special, the whole text must match, and a "*" gives characters back when what
 * follows needs them. The shipped-set tests fix which URLs opener.open_url admits, which
 * operations are granted to which window and page origin, and which names count as shell commands.
 * The parse tests show how window patterns, plugin-wide scopes and per-grant scopes combine, and
 * which malformed files are refused and with what reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/permissions.hpp"

namespace tessavo::app {
namespace {

struct PatternCase {
  std::string pattern;
  std::string text;
  bool matches;
};

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, MatchesAsAGlobWithStarOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(pattern_matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// Matching is anchored at both ends: "main" fails on "main2" and "mai", and "*.json" fails on
// "x.json.bak". For "a*a" on "aaaa", a "*" that took every remaining "a" would leave none for the
// last one, so it must give one back. An empty pattern matches only the empty text, while "*" also
// matches it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    ::testing::Values(PatternCase{"main", "main", true}, PatternCase{"main", "main2", false},
                      PatternCase{"main", "mai", false}, PatternCase{"main", "", false},
                      PatternCase{"https://*", "https://example.com/a?b=c", true},
                      PatternCase{"https://*", "https://", true},
                      PatternCase{"https://*", "https:", false},
                      PatternCase{"https://*", "http://example.com", false},
                      PatternCase{"https://*", "xhttps://example.com", false},
                      PatternCase{"mailto:*", "mailto:a@b.c", true}, PatternCase{"*", "", true},
                      PatternCase{"", "", true}, PatternCase{"", "x", false},
                      // A "*" in the middle has to give characters back to what follows.
                      PatternCase{"a*b*c", "aXbYbZc", true}, PatternCase{"a*b*c", "aXbYbZ", false},
                      PatternCase{"a*a", "aaaa", true}, PatternCase{"*.json", "x.json.bak", false},
                      // Only "*" is special.
                      PatternCase{"a?c", "abc", false}, PatternCase{"a?c", "a?c", true}));

// Every shipped-set test reads this one set, so all of them check the permission file that ships
// with the app.
const PermissionSet& shipped() { return app_permission_set(); }

struct UrlCase {
  std::string url;
  bool allowed;
};

class ShippedUrlScopeTest : public ::testing::TestWithParam<UrlCase> {};

// open_url admits a URL found in either the opener's plugin-wide list or one of its grants' lists.
// "https:example.com" is refused, so the https pattern requires the "//". A leading blank is
// refused, since matching is exact from the first character.
TEST_P(ShippedUrlScopeTest, OpenUrlAdmitsTheUnionOfBothLists) {
  const auto& c = GetParam();
  EXPECT_EQ(shipped().check_url("opener.open_url", c.url).has_value(), c.allowed) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ShippedUrlScopeTest,
    ::testing::Values(UrlCase{"https://tessavo.app/help", true},
                      UrlCase{"http://example.com", true},
                      UrlCase{"mailto:support@tessavo.app", true}, UrlCase{"tel:+4930123", true},
                      UrlCase{"x-apple.systempreferences:com.apple.preference.security", true},
                      UrlCase{"message:%3Cid@host%3E", true}, UrlCase{"file:///etc/passwd", false},
                      UrlCase{"javascript:alert(1)", false}, UrlCase{"ftp://example.com", false},
                      UrlCase{"https:example.com", false}, UrlCase{"data:text/html,hi", false},
                      UrlCase{"", false}, UrlCase{" https://example.com", false}));

// process.restart is granted, but no URL list applies to it, so every URL is refused.
TEST(ShippedUrlScopeTest, OperationsOfUnscopedPluginsAllowNoUrl) {
  EXPECT_FALSE(shipped().check_url("process.restart", "https://example.com").has_value());
}

struct OperationCase {
  std::string operation;
  std::string window;
  bool from_app_assets;
  bool allowed;
};

class ShippedOperationTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(ShippedOperationTest, GrantsOnlyListedOperationsToMainOnAppPages) {
  const auto& c = GetParam();
  // A refusal must name the operation, the same rule the router test relies on when it looks for
  // "<name> is not allowed".
  auto checked = shipped().check_operation(c.operation, c.window, c.from_app_assets);
  EXPECT_EQ(checked.has_value(), c.allowed) << c.operation << " in " << c.window;
  if (!checked) {
    EXPECT_NE(checked.error().find(c.operation), std::string::npos) << checked.error();
  }
}

// Window labels compare exactly: "Main" and the empty label are refused. An app-assets page is
// needed even on main, and process.restart from "second" on a foreign page is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Operations, ShippedOperationTest,
    ::testing::Values(OperationCase{"opener.open_url", "main", true, true},
                      OperationCase{"opener.reveal_item", "main", true, true},
                      OperationCase{"process.restart", "main", true, true},
                      OperationCase{"global_shortcut.register", "main", true, true},
                      OperationCase{"global_shortcut.unregister", "main", true, true},
                      OperationCase{"notification.notify", "main", true, true},
                      OperationCase{"updater.download_and_install", "main", true, true},
                      OperationCase{"app.version", "main", true, true},
                      // Never granted.
                      OperationCase{"opener.open_path", "main", true, false},
                      OperationCase{"global_shortcut.unregister_all", "main", true, false},
                      OperationCase{"process.exit", "main", true, false},
                      OperationCase{"window.close", "main", true, false},
                      // Granted operations from anywhere but the main window's own page.
                      OperationCase{"opener.open_url", "second", true, false},
                      OperationCase{"opener.open_url", "Main", true, false},
                      OperationCase{"opener.open_url", "", true, false},
                      OperationCase{"opener.open_url", "main", false, false},
                      OperationCase{"process.restart", "second", false, false}));

// Shell commands are matched by exact name: a different case, a trailing blank or the empty name
// fails, and the granted operation opener.open_url is not a shell command.
TEST(ShippedPermissionSetTest, HoldsEveryShellCommand) {
  for (const char* name : {"crash_state", "reveal_path", "stop_engine", "start_engine",
                           "recovery_info", "restart_engine", "backend_request", "restart_backend",
                           "get_engine_info", "get_backend_info", "reset_app_config",
                           "acknowledge_crash", "append_frontend_log", "export_diagnostics_bundle"})
    EXPECT_TRUE(shipped().is_shell_command(name)) << name;
  for (const char* name : {"Crash_state", "crash_state ", "opener.open_url", "nope", ""})
    EXPECT_FALSE(shipped().is_shell_command(name)) << name;
}

// Windows "main" and anything matching "tool-*", one shell command, a plugin-wide https scope for
// the opener, three opener grants (one with no list of its own) and one grant for another plugin
// with an ftp list.
constexpr const char* kSmallSet = R"({
  "windows": ["main", "tool-*"],
  "origin": "app-assets",
  "commands": ["ping"],
  "plugin_scopes": {"opener": {"allow": [{"url": "https://*"}]}},
  "grants": [
    {"operation": "opener.open_url"},
    {"operation": "opener.open_url", "allow": [{"url": "message:*"}]},
    {"operation": "opener.open_url", "allow": [{"url": "tel:*"}]},
    {"operation": "other.fetch", "allow": [{"url": "ftp://*"}]}
  ]
})";

TEST(PermissionSetTest, WindowPatternsAndScopesComeFromTheFile) {
  auto set = PermissionSet::parse(kSmallSet);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_TRUE(set->is_shell_command("ping"));
  EXPECT_TRUE(set->check_operation("opener.open_url", "tool-1", true).has_value());
  // "toolbox" lacks the "-" that "tool-*" requires, so the window pattern does not match it.
  EXPECT_FALSE(set->check_operation("opener.open_url", "toolbox", true).has_value());
  // Every grant's list and the plugin-wide list add up.
  EXPECT_TRUE(set->check_url("opener.open_url", "https://a").has_value());
  EXPECT_TRUE(set->check_url("opener.open_url", "message:x").has_value());
  EXPECT_TRUE(set->check_url("opener.open_url", "tel:1").has_value());
  // ftp is listed only under other.fetch's grant, so it does not widen opener.open_url.
  EXPECT_FALSE(set->check_url("opener.open_url", "ftp://a").has_value());
  // A grant's own list serves only its operation; the opener's list is not its plugin's.
  EXPECT_TRUE(set->check_url("other.fetch", "ftp://a").has_value());
  // The "opener" key in plugin_scopes applies only to operations named "opener.*", so other.fetch
  // gets https from nowhere.
  EXPECT_FALSE(set->check_url("other.fetch", "https://a").has_value());
}

struct BadSetCase {
  std::string name;
  std::string json;
  std::string error_part;
};

class BadPermissionSetTest : public ::testing::TestWithParam<BadSetCase> {};

TEST_P(BadPermissionSetTest, IsRefusedWithTheReason) {
  const auto& c = GetParam();
  auto set = PermissionSet::parse(c.json);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().find(c.error_part), std::string::npos) << set.error();
}

// The file must be a JSON object with text window patterns, origin "app-assets" only, and lists of
// commands and grants. Each grant needs an operation. A scope entry must be an object holding
// exactly the key "url". A plugin scope needs an allow list. A shell command may not also be
// granted as an operation. The final lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    BadSets, BadPermissionSetTest,
    ::testing::Values(
        BadSetCase{"NotJson", "{", "not valid JSON"}, BadSetCase{"NotObject", "[]", "JSON object"},
        BadSetCase{"NoWindows", R"({"origin":"app-assets","commands":[],"grants":[]})",
                   "`windows`"},
        BadSetCase{"WindowNotText",
                   R"({"windows":[1],"origin":"app-assets","commands":[],"grants":[]})",
                   "`windows`"},
        BadSetCase{"RemoteOrigin",
                   R"({"windows":["main"],"origin":"remote","commands":[],"grants":[]})",
                   "`origin`"},
        BadSetCase{"NoCommands", R"({"windows":["main"],"origin":"app-assets","grants":[]})",
                   "`commands`"},
        BadSetCase{"NoGrants", R"({"windows":["main"],"origin":"app-assets","commands":[]})",
                   "`grants`"},
        BadSetCase{"GrantWithoutOperation",
                   R"({"windows":["main"],"origin":"app-assets","commands":[],"grants":[{}]})",
                   "`operation`"},
        BadSetCase{"ScopeEntryNotObject",
                   R"({"windows":["main"],"origin":"app-assets","commands":[],
                       "grants":[{"operation":"opener.open_url","allow":["https://*"]}]})",
                   "\"url\""},
        BadSetCase{"ScopeEntryWithExtraKey",
                   R"({"windows":["main"],"origin":"app-assets","commands":[],
                       "grants":[{"operation":"o.p","allow":[{"url":"a:*","deny":1}]}]})",
                   "\"url\""},
        BadSetCase{"PluginScopeWithoutAllow",
                   R"({"windows":["main"],"origin":"app-assets","commands":[],
                       "plugin_scopes":{"opener":{}},"grants":[]})",
                   "opener"},
        BadSetCase{"CommandGrantedAsOperation",
                   R"({"windows":["main"],"origin":"app-assets","commands":["ping"],
                       "grants":[{"operation":"ping"}]})",
                   "ping"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessavo::app
