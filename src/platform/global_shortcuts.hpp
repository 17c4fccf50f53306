#pragma once
// System-wide key chords that pages register ("CommandOrControl+Alt+M"): the chord text,
// and the registry that owns the grabs. The registry turns the grabber's raw key presses
// and releases into one "Pressed" and one "Released" per physical press, so a held key's
// auto-repeat never fires an action twice. The X11 grabber lives in platform/gtk; tests
// give their own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessavo::platform {

// A chord: modifiers held and one key, by the key names the page uses ("M", "F9", "Space",
// "-", "PageUp"...). "CommandOrControl" is the Control key here.
struct KeyChord {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;

  bool operator==(const KeyChord&) const = default;
};

// Reads a chord text: modifiers ("CommandOrControl", "Control" or "Ctrl", "Alt", "Shift",
// "Super") then one key name, joined by "+", in any letter case. A chord must hold Ctrl,
// Alt or Super, except on a function key: a bare or Shift-only chord would take ordinary
// typing away from every application.
Result<KeyChord> parse_chord(std::string_view text);

// The chord in its usual spelling ("CommandOrControl+Alt+Shift+Super+M").
std::string chord_text(const KeyChord& chord);

// The X keysym name of the chord's key ("m", "F9", "space", "minus", "Page_Up").
std::string keysym_name(const KeyChord& chord);

enum class KeyState { Pressed, Released };

std::string_view key_state_name(KeyState state);

// Grabs chords system-wide. Both calls run on the thread that owns the registry.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Fails with a text for the user (taken by another application, no such key here).
  virtual Status grab(const KeyChord& chord) = 0;
  virtual void ungrab(const KeyChord& chord) = 0;
};

using ShortcutHandler = std::function<void(KeyState state)>;

// The chords registered by each owner (a window's page). Single-threaded: the main loop
// registers, unregisters and delivers the grabber's key events.
class GlobalShortcuts {
 public:
  // Until a grabber is given, every registration fails with `unavailable`.
  explicit GlobalShortcuts(std::string unavailable);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  void use_grabber(std::unique_ptr<KeyGrabber> grabber);

  // Grabs `text` for `owner`; `handler` gets its presses and releases. A chord registered
  // already (by any owner, in any spelling) is refused.
  Status add(std::string_view owner, std::string_view text, ShortcutHandler handler);
  // Releases `owner`'s registration of `text`; one that does not exist is no error.
  Status remove(std::string_view owner, std::string_view text);
  Result<bool> contains(std::string_view owner, std::string_view text) const;
  // Everything `owner` registered (its page is being replaced).
  void remove_owner(std::string_view owner);

  // From the grabber: `chord` went down (a held key's repeats included) or up.
  void key_event(const KeyChord& chord, KeyState state);

 private:
  struct Registration {
    std::string owner;
    KeyChord chord;
    ShortcutHandler handler;
    bool held = false;
  };

  Registration* find(const KeyChord& chord);

  std::string unavailable_;
  std::unique_ptr<KeyGrabber> grabber_;
  std::vector<Registration> registrations_;
};

}  // namespace tessavo::platform
