/*
 * Drives route_call with hand-built command calls against a FakeApp and checks both the answer
 * each call gets and what reaches the fake shell. Every call goes through route(), which packs the
 * name, arguments, window label and from-app-assets flag into a platform::CommandCall with a fresh
 * RecordingResponder. The test can then read whether the router claimed the call, how many answers
 * it gave, and whether it resolved or rejected. Parameterised suites cover URL opening, refused
 * operations, notifications and global shortcuts, and single tests cover foreign pages, unknown
 * names, argument errors and shell commands. Side effects are read back from app.shell: opened
 * targets, exit codes, notifications, grabbed chords and emitted events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/handlers.hpp"
#include "support/fake_shell.hpp"

namespace tessavo::app {
namespace {

using platform::Json;

// Records every answer the router gives, so a test can tell exactly one answer from none or two. A
// later answer of the same kind overwrites the kept value, and both optionals end up set if both
// resolve and reject were called.
class RecordingResponder : public platform::Responder {
 public:
  void resolve(Json value) override {
    // The count goes up before the value is stored, so answers is 1 only when a single resolve or
    // reject ran.
    ++answers;
    resolved = std::move(value);
  }
  void reject(std::string error) override {
    ++answers;
    rejected = std::move(error);
  }
  int answers = 0;
  std::optional<Json> resolved;
  std::optional<std::string> rejected;
};

// The result of one routed call. handled is route_call's return value, where false means the
// router left the call unanswered. responder is the same object the call was given, so its record
// can still be read once routing is over.
struct Routed {
  bool handled;
  std::shared_ptr<RecordingResponder> responder;
};

// The defaults, the "main" window and a page from the app's assets, are the combination the
// shipped grants allow, so tests pass window and from_app_assets only when they check a refusal.
Routed route(testing::FakeApp& app, std::string name, Json args, std::string window = "main",
             bool from_app_assets = true) {
  // Shared because the CommandCall holds the responder too, and the test keeps its own copy to
  // inspect after route_call returns.
  auto responder = std::make_shared<RecordingResponder>();
  platform::CommandCall call{std::move(name), std::move(args), std::move(window), from_app_assets,
                             responder};
  // Whatever the router does with the call, its effects land on app.shell, which the tests read
  // afterwards.
  bool handled = route_call(app.handle, call);
  return {handled, responder};
}

struct OpenUrlCase {
  std::string url;
  const char* refusal;  // a part of the refusal; nullptr when the URL is opened
};

class OpenUrlRouteTest : public ::testing::TestWithParam<OpenUrlCase> {};

// A URL reaches the system's handler only inside the scope, as one link, and a mail link
// only pre-fills the message.
TEST_P(OpenUrlRouteTest, ReachesTheSystemHandlerOnlyInsideTheScopeAsOneLink) {
  // Each case is a fresh FakeApp, so the opened list holds only what this one call did.
  const auto& c = GetParam();
  testing::FakeApp app;
  auto routed = route(app, "opener.open_url", Json{{"url", c.url}});
  ASSERT_TRUE(routed.handled);
  EXPECT_EQ(routed.responder->answers, 1);
  // A null refusal means the URL must be opened: the call resolves with JSON null and the shell
  // receives the URL once and byte for byte as given.
  if (!c.refusal) {
    EXPECT_EQ(routed.responder->resolved, Json(nullptr));
    EXPECT_EQ(app.shell->opened(), std::vector<std::string>{c.url});
    return;
  }
  // On a refusal the error only has to contain the case's fragment, which is why find is used
  // rather than equality, and nothing may reach the shell.
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_NE(routed.responder->rejected->find(c.refusal), std::string::npos)
      << *routed.responder->rejected;
  EXPECT_TRUE(app.shell->opened().empty());
}

// These fragments are matched with find against the full refusal text, so each names the reason
// without the rest of the message.
constexpr const char* kOutOfScope = "not allowed by the URL scope";
constexpr const char* kNotOneLink = "holds a control character or a blank";
constexpr const char* kMailFields = "may fill in only to, cc, bcc, subject and body";
constexpr const char* kBidi = "holds a bidirectional text control";

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenUrlRouteTest,
    ::testing::Values(
        OpenUrlCase{"https://tessavo.app/docs", nullptr},
        OpenUrlCase{"mailto:help@tessavo.app", nullptr},
        OpenUrlCase{"message:%3Cabc@host%3E", nullptr},
        OpenUrlCase{"file:///etc/passwd", kOutOfScope},
        OpenUrlCase{"javascript:alert(1)", kOutOfScope},
        OpenUrlCase{"http://example.org\nfile:///etc/passwd", kNotOneLink},
        OpenUrlCase{"https://example.org/a\tb", kNotOneLink},
        OpenUrlCase{"https://example.org/a b", kNotOneLink},
        OpenUrlCase{"https://example.org/\x7f", kNotOneLink},
        OpenUrlCase{"https://example.org/\u0085", kNotOneLink},   // a C1 control (NEL)
        OpenUrlCase{"https://example.org/\u00a0x", kNotOneLink},  // no-break space
        OpenUrlCase{"https://example.org/\u2028x", kNotOneLink},  // line separator
        OpenUrlCase{"https://example.org/\xff", "not valid UTF-8"},
        OpenUrlCase{"https://example.org/caf\u00e9?q=%20x", nullptr},
        OpenUrlCase{"mailto:a@b.c?attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?subject=Hi&attachment=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?%61TTach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?subject=Hi&body=See%20you&cc=d@e.f&bcc=g@h.i&TO=j@k.l", nullptr},
        OpenUrlCase{"mailto:a@b.c?subject=a%26attach%3D/etc/passwd", nullptr},
        OpenUrlCase{"mailto:a@b.c", nullptr},
        // Mail programs split at ";" and "&" as at "?", before the "?" as after it.
        OpenUrlCase{"mailto:a@b.c?subject=x;attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c&attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c;attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?subject=x?attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:attach=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?subject=x;%41ttach%65d=/etc/passwd", kMailFields},
        OpenUrlCase{"mailto:a@b.c?body=x;attach", kMailFields},
        OpenUrlCase{"mailto:a@b.c;d@e.f,g@h.i&cc=j@k.l;bcc=m@n.o?subject=x;body=y", nullptr},
        OpenUrlCase{"mailto:a@b.c?body=a%3Battach%3D/etc/passwd%26cc=x", nullptr},
        // Bidirectional controls, raw or percent-encoded in any case, in any scheme.
        OpenUrlCase{"https://example.org/\u202etxt.exe", kBidi},
        OpenUrlCase{"https://example.org/\u202ax", kBidi},
        OpenUrlCase{"https://example.org/\u2066x\u2069", kBidi},
        OpenUrlCase{"https://example.org/%E2%80%AEtxt.exe", kBidi},
        OpenUrlCase{"https://example.org/?q=%e2%80%ae", kBidi},
        OpenUrlCase{"https://example.org/%E2%81%a9", kBidi},
        OpenUrlCase{"mailto:a@b.c?subject=%E2%80%AEfdp.exe", kBidi},
        OpenUrlCase{"https://example.org/%E2%80%A9%E2%80%AF%E2%81%A5%E2%81%AA", nullptr}));

// One call that must be refused by the grant check: its name, arguments, the calling window's
// label and whether the page comes from the app's assets.
struct RefusedCase {
  std::string name;
  Json args;
  std::string window;
  bool from_app_assets;
};

class RefusedRouteTest : public ::testing::TestWithParam<RefusedCase> {};

// Besides the rejection itself, the shell must show no opened target and no exit code, so a
// refused process.exit or opener call ran nothing.
TEST_P(RefusedRouteTest, IsAnsweredWithAnErrorAndRunsNothing) {
  const auto& c = GetParam();
  testing::FakeApp app;
  auto routed = route(app, c.name, c.args, c.window, c.from_app_assets);
  EXPECT_TRUE(routed.handled) << "a refused operation must not read as an unknown command";
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_EQ(routed.responder->answers, 1);
  // Every refusal quotes the call's own name followed by "is not allowed", which is what this
  // search relies on.
  EXPECT_NE(routed.responder->rejected->find(c.name + " is not allowed"), std::string::npos)
      << *routed.responder->rejected;
  EXPECT_TRUE(app.shell->opened().empty());
  EXPECT_TRUE(app.shell->exit_codes().empty());
}

// The first three names are refused even from the main window's own page. The rest are operations
// granted on main that are refused when they come from window "second" or from a page outside the
// app's assets.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedRouteTest,
    ::testing::Values(RefusedCase{"opener.open_path", Json{{"path", "/tmp"}}, "main", true},
                      RefusedCase{"global_shortcut.unregister_all", Json::object(), "main", true},
                      RefusedCase{"process.exit", Json{{"code", 0}}, "main", true},
                      RefusedCase{"opener.open_url", Json{{"url", "https://a.b"}}, "second", true},
                      RefusedCase{"opener.open_url", Json{{"url", "https://a.b"}}, "main", false},
                      RefusedCase{"opener.reveal_item", Json{{"path", "/tmp"}}, "second", true}));

TEST(CommandRouteTest, APageOutsideTheAppsAssetsIsAnsweredNothing) {
  // Shell commands included: the token, a forwarded request or a settings reset must never
  // reach a page the window was moved to.
  testing::FakeApp app;
  // Shell commands, granted operations and the unknown "nope" all get the same refusal from a
  // foreign page. From the app's own page an unknown name is left unhandled, as the unknown-names
  // test shows.
  for (const char* name :
       {"get_backend_info", "backend_request", "reset_app_config", "append_frontend_log",
        "crash_state", "opener.open_url", "app.version", "nope"}) {
    SCOPED_TRACE(name);
    // The arguments carry both a url and a line, so a missing argument cannot be the reason for
    // the refusal.
    auto routed = route(app, name, Json{{"url", "https://a.b"}, {"line", "x"}}, "main", false);
    EXPECT_TRUE(routed.handled);
    EXPECT_EQ(routed.responder->answers, 1);
    // The exact text is compared here, so any change to the foreign-page message has to be made in
    // this test too.
    EXPECT_EQ(
        routed.responder->rejected,
        std::string(name) + " is not allowed for a page outside the application's own assets");
  }
  EXPECT_TRUE(app.shell->opened().empty());
  EXPECT_TRUE(app.shell->exit_codes().empty());
}

// A million-character name from a foreign page must still give a refusal under 1,000 characters,
// so the quoted name is cut rather than copied whole.
TEST(CommandRouteTest, AForeignPagesRefusalQuotesAHugeNameCut) {
  testing::FakeApp app;
  auto routed = route(app, std::string(1'000'000, 'x'), Json::object(), "main", false);
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_LT(routed.responder->rejected->size(), 1'000u);
}

// Unknown names, a wrong-cased plugin name and the empty name are not handled and get no answer,
// so name lookup is case-sensitive and the caller is left to send its own not-found reply.
TEST(CommandRouteTest, UnknownNamesAreLeftForTheNotFoundAnswer) {
  testing::FakeApp app;
  for (const char* name : {"nope", "opener.nope", "Opener.open_url", ""}) {
    auto routed = route(app, name, Json::object());
    EXPECT_FALSE(routed.handled) << name;
    EXPECT_EQ(routed.responder->answers, 0) << name;
  }
}

// A missing url, a number and null all count as an invalid url argument. rfind with position 0
// checks that the error starts with this text, and nothing may be opened.
TEST(CommandRouteTest, OpenUrlWithoutAUrlIsAnArgumentError) {
  testing::FakeApp app;
  for (Json args : {Json::object(), Json{{"url", 5}}, Json{{"url", nullptr}}}) {
    auto routed = route(app, "opener.open_url", args);
    ASSERT_TRUE(routed.responder->rejected.has_value()) << args.dump();
    EXPECT_EQ(
        routed.responder->rejected->rfind("invalid args `url` for command `opener.open_url`", 0),
        0u)
        << *routed.responder->rejected;
    EXPECT_TRUE(app.shell->opened().empty());
  }
}

// The fake shell records a reveal as "reveal:" followed by the path, which keeps it apart from a
// URL that was opened.
TEST(CommandRouteTest, RevealItemHandsThePathToTheFileManager) {
  testing::FakeApp app;
  auto routed = route(app, "opener.reveal_item", Json{{"path", "/var/log/x.log"}});
  ASSERT_TRUE(routed.handled);
  EXPECT_EQ(routed.responder->resolved, Json(nullptr));
  EXPECT_EQ(app.shell->opened(), std::vector<std::string>{"reveal:/var/log/x.log"});
}

// The call was handled and answered once: resolved with `resolved`, or rejected with an error
// starting with `rejected_prefix` when `resolved` is empty.
void expect_one_answer(const Routed& routed, const std::optional<Json>& resolved,
                       const std::string& rejected_prefix) {
  // A call the router did not handle fails here before the answers are checked.
  ASSERT_TRUE(routed.handled);
  EXPECT_EQ(routed.responder->answers, 1);
  // resolved decides the branch: when it is set, rejected_prefix is ignored. When it is empty, the
  // error must start with rejected_prefix (rfind at 0).
  if (resolved) {
    EXPECT_EQ(routed.responder->resolved, resolved);
  } else {
    ASSERT_TRUE(routed.responder->rejected.has_value());
    EXPECT_EQ(routed.responder->rejected->rfind(rejected_prefix, 0), 0u)
        << *routed.responder->rejected;
  }
}

// One notification call: server is whether the fake shell reports a notification server, and shown
// lists the title and body pairs the shell must have displayed afterwards.
struct NotificationCase {
  std::string name;
  Json args;
  bool server;
  std::optional<Json> resolved;
  std::string rejected_prefix;  // empty when resolved
  std::vector<std::pair<std::string, std::string>> shown;
};

class NotificationRouteTest : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationRouteTest, AnswersFromTheNotificationServer) {
  const auto& c = GetParam();
  testing::FakeApp app;
  // Set before routing, because every answer below depends on whether a server is present.
  app.shell->notification_server = c.server;
  auto routed = route(app, c.name, c.args);
  expect_one_answer(routed, c.resolved, c.rejected_prefix);
  EXPECT_EQ(app.shell->notifications(), c.shown);
}

// The permission queries follow server presence: true and "granted" with a server, false and
// "denied" without. A notify call with no body shows an empty body. Without a server, notify is
// rejected. A missing title or a body that is not text is an argument error, and a rejected call
// shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Operations, NotificationRouteTest,
    ::testing::Values(
        NotificationCase{"notification.is_permission_granted", Json::object(), true, Json(true)},
        NotificationCase{"notification.is_permission_granted", Json::object(), false, Json(false)},
        NotificationCase{"notification.request_permission", Json::object(), true, Json("granted")},
        NotificationCase{"notification.request_permission", Json::object(), false, Json("denied")},
        NotificationCase{"notification.notify",
                         Json{{"title", "Asked of you"}, {"body", "Can you send it?"}},
                         true,
                         Json(nullptr),
                         "",
                         {{"Asked of you", "Can you send it?"}}},
        NotificationCase{"notification.notify",
                         Json{{"title", "Recording issue"}},
                         true,
                         Json(nullptr),
                         "",
                         {{"Recording issue", ""}}},
        NotificationCase{"notification.notify", Json{{"title", "T"}}, false, std::nullopt,
                         "no desktop notification server"},
        NotificationCase{"notification.notify", Json{{"body", "no title"}}, true, std::nullopt,
                         "invalid args `title` for command `notification.notify`"},
        NotificationCase{"notification.notify", Json{{"title", "T"}, {"body", 3}}, true,
                         std::nullopt, "invalid args `body` for command `notification.notify`"}));

// The main window is the only one granted notifications, so "second" is refused even when a server
// is present.
TEST(CommandRouteTest, NotificationsAreRefusedOutsideTheMainWindow) {
  testing::FakeApp app;
  app.shell->notification_server = true;
  auto routed = route(app, "notification.notify", Json{{"title", "T"}}, "second");
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_NE(routed.responder->rejected->find("is not allowed"), std::string::npos);
  EXPECT_TRUE(app.shell->notifications().empty());
}

// One shortcut call after the shared setup: grabbed_after lists, in order, the chords the fake
// grabs hold once the call is done.
struct ShortcutCallCase {
  std::string name;
  Json args;
  std::optional<Json> resolved;
  std::string rejected_prefix;  // empty when resolved
  std::vector<std::string> grabbed_after;
};

class GlobalShortcutRouteTest : public ::testing::TestWithParam<ShortcutCallCase> {};

// Each case starts with "CommandOrControl+Alt+M" registered by the main window's page.
TEST_P(GlobalShortcutRouteTest, AnswersForTheCallingWindowsChords) {
  const auto& c = GetParam();
  testing::FakeApp app;
  // Each case depends on this registration resolving with null. ASSERT stops the case if it does
  // not, since every grabbed list below begins with this chord.
  ASSERT_EQ(route(app, "global_shortcut.register", Json{{"shortcut", "CommandOrControl+Alt+M"}})
                .responder->resolved,
            Json(nullptr));
  auto routed = route(app, c.name, c.args);
  expect_one_answer(routed, c.resolved, c.rejected_prefix);
  // This compares whole vectors, so order counts: a newly registered chord is appended after the
  // existing one.
  EXPECT_EQ(app.shell->grabs->grabbed, c.grabbed_after);
}

// Registering a new chord adds it, while registering the held chord again is refused. A chord
// without Ctrl, Alt or Super is refused, and so is a shortcut that is not text. is_registered
// answers for the held chord only. unregister releases it. unregister_all is refused by the grant
// check and leaves the chord held.
INSTANTIATE_TEST_SUITE_P(
    Operations, GlobalShortcutRouteTest,
    ::testing::Values(ShortcutCallCase{"global_shortcut.register",
                                       Json{{"shortcut", "CommandOrControl+Alt+Q"}},
                                       Json(nullptr),
                                       "",
                                       {"CommandOrControl+Alt+M", "CommandOrControl+Alt+Q"}},
                      ShortcutCallCase{"global_shortcut.register",
                                       Json{{"shortcut", "CommandOrControl+Alt+M"}},
                                       std::nullopt,
                                       "CommandOrControl+Alt+M is already registered",
                                       {"CommandOrControl+Alt+M"}},
                      ShortcutCallCase{"global_shortcut.register",
                                       Json{{"shortcut", "Shift+Q"}},
                                       std::nullopt,
                                       "shortcut \"Shift+Q\" needs Ctrl, Alt or Super",
                                       {"CommandOrControl+Alt+M"}},
                      ShortcutCallCase{
                          "global_shortcut.register",
                          Json{{"shortcut", 5}},
                          std::nullopt,
                          "invalid args `shortcut` for command `global_shortcut.register`",
                          {"CommandOrControl+Alt+M"}},
                      ShortcutCallCase{"global_shortcut.is_registered",
                                       Json{{"shortcut", "CommandOrControl+Alt+M"}},
                                       Json(true),
                                       "",
                                       {"CommandOrControl+Alt+M"}},
                      ShortcutCallCase{"global_shortcut.is_registered",
                                       Json{{"shortcut", "CommandOrControl+Alt+S"}},
                                       Json(false),
                                       "",
                                       {"CommandOrControl+Alt+M"}},
                      ShortcutCallCase{"global_shortcut.unregister",
                                       Json{{"shortcut", "CommandOrControl+Alt+M"}},
                                       Json(nullptr),
                                       "",
                                       {}},
                      ShortcutCallCase{"global_shortcut.unregister_all",
                                       Json::object(),
                                       std::nullopt,
                                       "global_shortcut.unregister_all is not allowed",
                                       {"CommandOrControl+Alt+M"}}));

TEST(CommandRouteTest, AGlobalShortcutsPressesReachThePageAsEvents) {
  testing::FakeApp app;
  // The page registers with its own lowercase spelling, while the key events below use the chord
  // parsed from the canonical spelling. So matching goes by parsed chord, not by text.
  auto routed = route(app, "global_shortcut.register", Json{{"shortcut", "ctrl+alt+m"}});
  ASSERT_EQ(routed.responder->resolved, Json(nullptr));
  const auto chord = *platform::parse_chord("CommandOrControl+Alt+M");
  app.shell->shortcuts.key_event(chord, platform::KeyState::Pressed);
  // The repeated press is auto-repeat and must not be sent on, which is why only two events are
  // expected.
  app.shell->shortcuts.key_event(chord, platform::KeyState::Pressed);  // auto-repeat
  app.shell->shortcuts.key_event(chord, platform::KeyState::Released);
  auto emitted = app.shell->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  // The page hears its own spelling back, so it can find its handler.
  EXPECT_EQ(emitted[0].event, "global-shortcut");
  // The payload keeps the spelling the page registered, with state "Pressed" or "Released" as
  // text.
  EXPECT_EQ(emitted[0].payload.dump(), R"({"shortcut":"ctrl+alt+m","state":"Pressed"})");
  EXPECT_EQ(emitted[1].payload.dump(), R"({"shortcut":"ctrl+alt+m","state":"Released"})");
}

// Nothing is grabbed, so the refusal comes before any key is taken from the system.
TEST(CommandRouteTest, GlobalShortcutsAreRefusedOutsideTheMainWindow) {
  testing::FakeApp app;
  auto routed = route(app, "global_shortcut.register", Json{{"shortcut", "CommandOrControl+Alt+M"}},
                      "second");
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_NE(routed.responder->rejected->find("is not allowed"), std::string::npos);
  EXPECT_TRUE(app.shell->grabs->grabbed.empty());
}

TEST(CommandRouteTest, ShellCommandsReachTheDispatcherFromAnyWindowOfTheAppsPage) {
  // The shell's own commands carry no grant check: the application's page in another
  // window reaches the dispatcher.
  testing::FakeApp app;
  // reveal_path is a shell command and carries no grant check, so window "second" reaches the
  // dispatcher as long as the page comes from the app's assets.
  auto routed = route(app, "reveal_path", Json{{"path", "/srv/data"}}, "second", true);
  ASSERT_TRUE(routed.handled);
  EXPECT_EQ(routed.responder->resolved, Json(nullptr));
  EXPECT_EQ(app.shell->opened(), std::vector<std::string>{"reveal:/srv/data"});
}

// A shell command's argument error is handled and passed on exactly as the dispatcher words it,
// including its own "missing required key" detail.
TEST(CommandRouteTest, ShellCommandArgumentErrorsStayTheDispatchers) {
  testing::FakeApp app;
  auto routed = route(app, "reveal_path", Json::object());
  ASSERT_TRUE(routed.handled);
  ASSERT_TRUE(routed.responder->rejected.has_value());
  EXPECT_EQ(*routed.responder->rejected,
            "invalid args `path` for command `reveal_path`: command reveal_path missing required "
            "key path");
}

}  // namespace
}  // namespace tessavo::app
