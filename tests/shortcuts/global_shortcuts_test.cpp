/*
 * Tests for turning chord texts into key chords, and for GlobalShortcuts over a fake grabber.
 * parse_chord gives either a chord or an error text; chord_text and keysym_name read a parsed
 * chord back. Each GlobalShortcuts test adds chords per owner, feeds key events through key_event,
 * and checks which handlers fired and what the shared GrabLog says is grabbed. Spelling is
 * normalised before chords are compared, so differently written texts reach the same registration.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "support/fake_key_grabber.hpp"

namespace tessavo::platform {
namespace {

struct ChordCase {
  std::string text;
  std::string canonical;  // empty when refused
  // On success this is the expected keysym name; on refusal it is a piece the error text must
  // contain.
  std::string keysym_or_error;
};

class ParseChordTest : public ::testing::TestWithParam<ChordCase> {};

TEST_P(ParseChordTest, ReadsThePagesChordTexts) {
  const auto& c = GetParam();
  auto chord = parse_chord(c.text);
  if (c.canonical.empty()) {
    // The streamed message is built only when the assertion fails, that is when a chord came back,
    // so *chord is read only when it exists.
    ASSERT_FALSE(chord.has_value()) << chord_text(*chord);
    // Errors are matched by substring, so a case names only the telling part of the message.
    EXPECT_NE(chord.error().find(c.keysym_or_error), std::string::npos) << chord.error();
    return;
  }
  ASSERT_TRUE(chord.has_value()) << chord.error();
  EXPECT_EQ(chord_text(*chord), c.canonical);
  EXPECT_EQ(keysym_name(*chord), c.keysym_or_error);
}

// Modifiers come back in a fixed order with "ctrl" spelled CommandOrControl, and key names map to
// keysym names, as PageDown to Page_Down. F9 and F12 parse while F0 and F25 do not. In
// "CommandOrControl++" the empty text between the plus signs is read as a modifier.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseChordTest,
    ::testing::Values(ChordCase{"CommandOrControl+Alt+M", "CommandOrControl+Alt+M", "m"},
                      ChordCase{"ctrl+alt+m", "CommandOrControl+Alt+M", "m"},
                      ChordCase{"Shift+Control+1", "CommandOrControl+Shift+1", "1"},
                      ChordCase{"F9", "F9", "F9"}, ChordCase{"Shift+F12", "Shift+F12", "F12"},
                      ChordCase{"Super+Space", "Super+Space", "space"},
                      ChordCase{"Alt+PageDown", "Alt+PageDown", "Page_Down"},
                      ChordCase{"Alt+Enter", "Alt+Enter", "Return"},
                      ChordCase{"CommandOrControl+'", "CommandOrControl+'", "apostrophe"},
                      ChordCase{"CommandOrControl+\\", "CommandOrControl+\\", "backslash"},
                      ChordCase{"Alt+`", "Alt+`", "grave"},
                      // A bare or Shift-only chord would swallow ordinary typing everywhere.
                      ChordCase{"M", "", "needs Ctrl, Alt or Super"},
                      ChordCase{"Shift+A", "", "needs Ctrl, Alt or Super"},
                      ChordCase{"Shift+Enter", "", "needs Ctrl, Alt or Super"},
                      ChordCase{"", "", "needs a key"},
                      ChordCase{"CommandOrControl+Alt", "", "\"Alt\" is not a key name"},
                      ChordCase{"Hyper+M", "", "\"Hyper\" is not a modifier"},
                      ChordCase{"CommandOrControl+F25", "", "is not a key name"},
                      ChordCase{"CommandOrControl+F0", "", "is not a key name"},
                      ChordCase{"CommandOrControl+MM", "", "is not a key name"},
                      ChordCase{"CommandOrControl++", "", "\"\" is not a modifier"}));

// Each text is refused, and the quoted part of its error is cut, so a ten-million-character input
// still yields a message under a thousand bytes.
TEST(ParseChordTest, AHugeChordIsQuotedCut) {
  const std::string huge(10'000'000, 'M');
  for (const std::string& text : {"Hyper" + huge + "+M", "CommandOrControl+" + huge,
                                  "Shift+" + huge.substr(0, 1) + "x", huge + "+" + huge}) {
    auto chord = parse_chord(text);
    ASSERT_FALSE(chord.has_value());
    EXPECT_LT(chord.error().size(), 1'000u);
  }
}

// The grab log is shared with the fake grabber, so a test can read what is grabbed. The reason
// given to the constructor is what add reports when no grabber is installed; this constructor
// installs one.
struct Fixture {
  std::shared_ptr<testing::GrabLog> grabs = std::make_shared<testing::GrabLog>();
  GlobalShortcuts shortcuts{"no grab here"};
  std::vector<std::string> events;

  Fixture() { shortcuts.use_grabber(std::make_unique<testing::FakeKeyGrabber>(grabs)); }

  // Each handler appends "name:State" to this fixture's events.
  ShortcutHandler recorder(std::string name) {
    return [this, name](KeyState state) {
      events.push_back(name + ":" + std::string(key_state_name(state)));
    };
  }
};

// Dereferences without a check, so it is only for texts known to parse.
KeyChord chord(std::string_view text) { return *parse_chord(text); }

// Four presses give one Pressed and two releases one Released, so a held key reports once each
// way. A later press fires again: three events in all.
TEST(GlobalShortcutsTest, AHeldKeyFiresOnePressAndOneRelease) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.add("main", "CommandOrControl+Alt+M", f.recorder("mute")));
  const KeyChord mute = chord("CommandOrControl+Alt+M");
  // Auto-repeat: the press comes again and again until the key is let go.
  for (int i = 0; i < 4; ++i) f.shortcuts.key_event(mute, KeyState::Pressed);
  f.shortcuts.key_event(mute, KeyState::Released);
  f.shortcuts.key_event(mute, KeyState::Released);
  f.shortcuts.key_event(mute, KeyState::Pressed);
  EXPECT_EQ(f.events, (std::vector<std::string>{"mute:Pressed", "mute:Released", "mute:Pressed"}));
}

TEST(GlobalShortcutsTest, KeysOfNoRegistrationAreIgnored) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.add("main", "Alt+Q", f.recorder("question")));
  f.shortcuts.key_event(chord("Alt+S"), KeyState::Pressed);
  // A release with no press before it fires nothing, even for a registered chord.
  f.shortcuts.key_event(chord("Alt+Q"), KeyState::Released);
  EXPECT_TRUE(f.events.empty());
}

TEST(GlobalShortcutsTest, AChordIsRegisteredOnceWhateverItsSpelling) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.add("main", "CommandOrControl+Alt+M", f.recorder("a")));
  // A second add is refused whether the owner is the same or another, and the grabber sees one
  // grab only.
  for (const char* owner : {"main", "second"}) {
    auto again = f.shortcuts.add(owner, "alt+ctrl+m", f.recorder("b"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "CommandOrControl+Alt+M is already registered");
  }
  EXPECT_EQ(f.grabs->grabbed, std::vector<std::string>{"CommandOrControl+Alt+M"});
  f.shortcuts.key_event(chord("CommandOrControl+Alt+M"), KeyState::Pressed);
  // The first handler, "a", is the one kept.
  EXPECT_EQ(f.events, std::vector<std::string>{"a:Pressed"});
}

TEST(GlobalShortcutsTest, AChordTakenElsewhereIsRefusedAndNotRemembered) {
  Fixture f;
  f.grabs->taken = {"CommandOrControl+Alt+S"};
  auto added = f.shortcuts.add("main", "CommandOrControl+Alt+S", f.recorder("summary"));
  ASSERT_FALSE(added.has_value());
  // The grabber's refusal reaches the caller unchanged, and nothing is kept or grabbed.
  EXPECT_EQ(added.error(), "CommandOrControl+Alt+S is already taken by another application");
  EXPECT_EQ(f.shortcuts.contains("main", "CommandOrControl+Alt+S"), false);
  EXPECT_TRUE(f.grabs->grabbed.empty());
}

TEST(GlobalShortcutsTest, RemovingAnOwnerReleasesOnlyItsChords) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.add("main", "Alt+M", f.recorder("mute")));
  ASSERT_TRUE(f.shortcuts.add("main", "Alt+S", f.recorder("summary")));
  ASSERT_TRUE(f.shortcuts.add("second", "Alt+Q", f.recorder("question")));
  // Only main's two grabs are released; the other owner's Alt+Q stays grabbed.
  f.shortcuts.remove_owner("main");
  EXPECT_EQ(f.grabs->grabbed, std::vector<std::string>{"Alt+Q"});
  EXPECT_EQ(f.shortcuts.contains("main", "Alt+M"), false);
  f.shortcuts.key_event(chord("Alt+M"), KeyState::Pressed);
  EXPECT_TRUE(f.events.empty());
  // The reloaded page registers the same chord again.
  EXPECT_TRUE(f.shortcuts.add("main", "Alt+M", f.recorder("mute")));
}

TEST(GlobalShortcutsTest, RemoveReleasesTheGrabAndIgnoresWhatIsNotThere) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.add("main", "Alt+M", f.recorder("mute")));
  // Removing a chord held by another owner still succeeds but leaves it registered.
  EXPECT_TRUE(f.shortcuts.remove("second", "Alt+M"));  // another page's: not its to remove
  EXPECT_EQ(f.shortcuts.contains("main", "Alt+M"), true);
  // Removal matches spelling-insensitively, and a second removal of the same chord still succeeds.
  EXPECT_TRUE(f.shortcuts.remove("main", "alt+m"));
  EXPECT_TRUE(f.shortcuts.remove("main", "Alt+M"));
  EXPECT_TRUE(f.grabs->grabbed.empty());
  // "M" fails because it cannot be parsed, not because it is absent.
  EXPECT_FALSE(f.shortcuts.remove("main", "M").has_value());
}

// Without use_grabber, every add fails with the constructor's reason.
TEST(GlobalShortcutsTest, WithoutAGrabberEveryRegistrationSaysWhy) {
  GlobalShortcuts shortcuts("global shortcuts are not available on Wayland");
  auto added = shortcuts.add("main", "CommandOrControl+Alt+M", [](KeyState) {});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "global shortcuts are not available on Wayland");
  EXPECT_EQ(shortcuts.contains("main", "CommandOrControl+Alt+M"), false);
}

}  // namespace
}  // namespace tessavo::platform
