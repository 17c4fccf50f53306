/*
 * Reads page chord texts into KeyChord values, spells them back and maps their keys to X keysym
 * names. Because parse_chord makes modifier and key spellings canonical, different texts for one
 * chord compare equal. GlobalShortcuts keeps registrations in a vector, grabbing through the
 * KeyGrabber on add and ungrabbing on remove, remove_owner and destruction. key_event finds the
 * registration by exact chord equality and calls its handler only when the press or release
 * changes the held flag.
 */
#include "platform/global_shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tessavo::platform {

namespace {

struct NamedKey {
  std::string_view name;    // as the page writes it
  std::string_view keysym;  // the X keysym name
};

// canonical_key matches these names ignoring case; keysym_name matches them exactly, so it relies
// on the canonical spelling.
constexpr NamedKey kNamedKeys[] = {
    {"Space", "space"},    {"-", "minus"},     {"=", "equal"},        {",", "comma"},
    {".", "period"},       {"/", "slash"},     {"`", "grave"},        {"[", "bracketleft"},
    {"]", "bracketright"}, {";", "semicolon"}, {"'", "apostrophe"},   {"\\", "backslash"},
    {"Up", "Up"},          {"Down", "Down"},   {"Left", "Left"},      {"Right", "Right"},
    {"Home", "Home"},      {"End", "End"},     {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
    {"Enter", "Return"},   {"Tab", "Tab"},
};

constexpr int kMaxFunctionKey = 24;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// "F1" to "F24", in any case.
bool is_function_key(std::string_view key) {
  // Two or three characters bound "F1" to "F24"; the key[1] test rejects "F0" and "F01". Example:
  // "f12" reads 12 with end at the text's end and passes; "F25" fails on the bound.
  if (key.size() < 2 || key.size() > 3 || (key[0] != 'F' && key[0] != 'f')) return false;
  int number = 0;
  auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), number);
  return error == std::errc() && end == key.data() + key.size() && key[1] != '0' && number >= 1 &&
         number <= kMaxFunctionKey;
}

// The page's spelling of a key name, or empty when there is no such key.
std::string canonical_key(std::string_view key) {
  // A single letter or digit is upper-cased: "m" becomes "M".
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  // "f9" becomes "F9", digits kept as written.
  if (is_function_key(key)) return "F" + std::string(key.substr(1));
  for (const auto& named : kNamedKeys)
    if (same_ignoring_case(named.name, key)) return std::string(named.name);
  return {};
}

// Sets the modifier `piece` names; false when it names none.
bool add_modifier(KeyChord& chord, std::string_view piece) {
  const std::string name = lower(piece);
  // All three names set one flag, so "Ctrl+M" and "CommandOrControl+M" are the same chord.
  if (name == "commandorcontrol" || name == "control" || name == "ctrl")
    chord.control = true;
  else if (name == "alt")
    chord.alt = true;
  else if (name == "shift")
    chord.shift = true;
  else if (name == "super")
    chord.super = true;
  else
    return false;
  return true;
}

}  // namespace

Result<KeyChord> parse_chord(std::string_view text) {
  if (text.empty()) return fail("a shortcut needs a key");
  std::vector<std::string_view> pieces;
  // Splits on every '+': "Ctrl+Alt+M" gives "Ctrl", "Alt", "M". A text ending in '+' leaves an
  // empty last piece, which canonical_key refuses.
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    // A count of npos takes the rest of the text.
    pieces.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  KeyChord chord;
  // Every piece but the last must be a modifier; naming one twice only sets its flag again.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (!add_modifier(chord, pieces[i]))
      return fail(fmt::format("shortcut \"{}\": \"{}\" is not a modifier", excerpt(text),
                              excerpt(pieces[i])));
  chord.key = canonical_key(pieces.back());
  if (chord.key.empty())
    return fail(fmt::format("shortcut \"{}\": \"{}\" is not a key name", excerpt(text),
                            excerpt(pieces.back())));
  // Example: "Shift+F5" passes as a function key, while "Shift+M" is refused.
  if (!chord.control && !chord.alt && !chord.super && !is_function_key(chord.key))
    return fail(
        fmt::format("shortcut \"{}\" needs Ctrl, Alt or Super (only function keys may go without)",
                    excerpt(text)));
  return chord;
}

std::string chord_text(const KeyChord& chord) {
  std::string text;
  // The fixed order makes one text per chord, and parse_chord reads it back to the same chord.
  if (chord.control) text += "CommandOrControl+";
  if (chord.alt) text += "Alt+";
  if (chord.shift) text += "Shift+";
  if (chord.super) text += "Super+";
  return text + chord.key;
}

std::string keysym_name(const KeyChord& chord) {
  // Letters and digits are lowered: "M" becomes "m".
  if (chord.key.size() == 1 && std::isalnum(static_cast<unsigned char>(chord.key[0])))
    return lower(chord.key);
  for (const auto& named : kNamedKeys)
    if (named.name == chord.key) return std::string(named.keysym);
  return chord.key;  // function keys keep their name
}

std::string_view key_state_name(KeyState state) {
  return state == KeyState::Pressed ? "Pressed" : "Released";
}

GlobalShortcuts::GlobalShortcuts(std::string unavailable) : unavailable_(std::move(unavailable)) {}

GlobalShortcuts::~GlobalShortcuts() {
  // Without a grabber nothing was grabbed, so there is nothing to release.
  if (grabber_)
    for (const auto& registration : registrations_) grabber_->ungrab(registration.chord);
}

void GlobalShortcuts::use_grabber(std::unique_ptr<KeyGrabber> grabber) {
  grabber_ = std::move(grabber);
}

GlobalShortcuts::Registration* GlobalShortcuts::find(const KeyChord& chord) {
  // Owner plays no part here; add refuses a chord already present, so at most one registration
  // matches.
  auto it = std::ranges::find(registrations_, chord, &Registration::chord);
  return it == registrations_.end() ? nullptr : &*it;
}

Status GlobalShortcuts::add(std::string_view owner, std::string_view text,
                            ShortcutHandler handler) {
  auto chord = parse_chord(text);
  if (!chord) return std::unexpected(std::move(chord.error()));
  // A bad chord text is reported before the missing grabber.
  if (!grabber_) return fail(unavailable_);
  if (find(*chord)) return fail(fmt::format("{} is already registered", chord_text(*chord)));
  // The grab comes before storing, so a refused grab leaves no registration.
  if (auto grabbed = grabber_->grab(*chord); !grabbed) return grabbed;
  registrations_.push_back({std::string(owner), std::move(*chord), std::move(handler)});
  return {};
}

Status GlobalShortcuts::remove(std::string_view owner, std::string_view text) {
  auto chord = parse_chord(text);
  if (!chord) return std::unexpected(std::move(chord.error()));
  auto it = std::ranges::find_if(registrations_, [&](const Registration& registration) {
    return registration.owner == owner && registration.chord == *chord;
  });
  // Only the owner's own registration is removed; the same chord held by another owner stays.
  if (it == registrations_.end()) return {};
  if (grabber_) grabber_->ungrab(it->chord);
  registrations_.erase(it);
  return {};
}

Result<bool> GlobalShortcuts::contains(std::string_view owner, std::string_view text) const {
  auto chord = parse_chord(text);
  if (!chord) return std::unexpected(std::move(chord.error()));
  return std::ranges::any_of(registrations_, [&](const Registration& registration) {
    return registration.owner == owner && registration.chord == *chord;
  });
}

void GlobalShortcuts::remove_owner(std::string_view owner) {
  std::erase_if(registrations_, [&](const Registration& registration) {
    if (registration.owner != owner) return false;
    // Each removed registration is ungrabbed inside the predicate, once per element erased.
    if (grabber_) grabber_->ungrab(registration.chord);
    return true;
  });
}

void GlobalShortcuts::key_event(const KeyChord& chord, KeyState state) {
  Registration* registration = find(chord);
  if (!registration) return;
  // A held key repeats its press; only the first one after a release counts.
  const bool pressed = state == KeyState::Pressed;
  // Example: press, repeated press, release: the first press flips held to true and fires, the
  // repeat finds held already true and returns, the release flips it back and fires. A release
  // with no press before it is dropped.
  if (registration->held == pressed) return;
  registration->held = pressed;
  // A copy, because a handler that removes its own registration erases the vector element this
  // pointer refers to.
  ShortcutHandler handler = registration->handler;  // the handler may change the registry
  handler(state);
}

}  // namespace tessavo::platform
