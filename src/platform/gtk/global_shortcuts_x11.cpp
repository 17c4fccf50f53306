// Global shortcuts on X11: a passive key grab on the root window per chord, in every
// combination of the lock modifiers (Caps Lock, Num Lock) so that they still fire while
// one is on. The grabbed presses and releases arrive through a GDK filter on the root
// window, on the main loop. Wayland gives applications no system-wide grab, so there the
// registry refuses every chord with a text that says so.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/services.hpp"

// After our own headers: Xlib defines `Status` as a macro.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace tessavo::platform::gtk {
namespace {

constexpr const char* kNoGlobalGrab =
    "global shortcuts are not available on Wayland: the desktop gives applications no "
    "system-wide key grab";

bool wayland_session(GdkDisplay* display) {
  const char* session = g_getenv("XDG_SESSION_TYPE");
  // Under Xwayland an X grab only sees keys while an X11 window has the focus, which is no
  // global grab either.
  return !GDK_IS_X11_DISPLAY(display) || g_getenv("WAYLAND_DISPLAY") != nullptr ||
         (session != nullptr && g_str_equal(session, "wayland"));
}

class X11KeyGrabber final : public KeyGrabber {
 public:
  X11KeyGrabber(GdkDisplay* display, GlobalShortcuts& sink)
      : display_(display),
        xdisplay_(GDK_DISPLAY_XDISPLAY(display)),
        root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        sink_(sink) {
    // A held key then repeats its press without the release in between.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(xdisplay_, True, &detectable);
    alt_ = modifier_of(XK_Alt_L, Mod1Mask);
    super_ = modifier_of(XK_Super_L, Mod4Mask);
    num_lock_ = modifier_of(XK_Num_Lock, 0);
    gdk_window_add_filter(root_, &X11KeyGrabber::filter, this);
  }

  ~X11KeyGrabber() override { gdk_window_remove_filter(root_, &X11KeyGrabber::filter, this); }

  Status grab(const KeyChord& chord) override {
    const std::vector<KeyCode> keycodes = keycodes_of(chord);
    if (keycodes.empty())
      return fail(fmt::format("no key on this keyboard gives {}", chord_text(chord)));
    const unsigned modifiers = modifiers_of(chord);
    gdk_x11_display_error_trap_push(display_);
    for (KeyCode keycode : keycodes)
      for (unsigned locks : lock_variants())
        XGrabKey(xdisplay_, keycode, modifiers | locks, GDK_WINDOW_XID(root_), False, GrabModeAsync,
                 GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
      release(keycodes, modifiers);
      if (error == BadAccess)
        return fail(fmt::format("{} is already taken by another application", chord_text(chord)));
      return fail(fmt::format("the X server refused {} (X error {})", chord_text(chord), error));
    }
    grabs_.push_back({chord, keycodes, modifiers});
    return {};
  }

  void ungrab(const KeyChord& chord) override {
    std::erase_if(grabs_, [&](const Grab& grab) {
      if (grab.chord != chord) return false;
      release(grab.keycodes, grab.modifiers);
      return true;
    });
    std::erase_if(down_, [&](const auto& entry) { return entry.second == chord; });
  }

 private:
  struct Grab {
    KeyChord chord;
    std::vector<KeyCode> keycodes;
    unsigned modifiers;
  };

  unsigned modifier_of(KeySym keysym, unsigned fallback) const {
    const unsigned mask = XkbKeysymToModifiers(xdisplay_, keysym);
    return mask != 0 ? mask : fallback;
  }

  unsigned modifiers_of(const KeyChord& chord) const {
    return (chord.control ? ControlMask : 0u) | (chord.alt ? alt_ : 0u) |
           (chord.shift ? ShiftMask : 0u) | (chord.super ? super_ : 0u);
  }

  std::array<unsigned, 4> lock_variants() const {
    return {0u, LockMask, num_lock_, LockMask | num_lock_};
  }

  // A digit is also grabbed on the numeric keypad, which gives the same chord text.
  std::vector<KeyCode> keycodes_of(const KeyChord& chord) const {
    std::vector<KeyCode> keycodes;
    const auto add = [&](const std::string& name) {
      const KeySym keysym = XStringToKeysym(name.c_str());
      const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, keysym);
      if (keycode != 0) keycodes.push_back(keycode);
    };
    add(keysym_name(chord));
    if (chord.key.size() == 1 && chord.key[0] >= '0' && chord.key[0] <= '9') add("KP_" + chord.key);
    return keycodes;
  }

  void release(const std::vector<KeyCode>& keycodes, unsigned modifiers) {
    gdk_x11_display_error_trap_push(display_);
    for (KeyCode keycode : keycodes)
      for (unsigned locks : lock_variants())
        XUngrabKey(xdisplay_, keycode, modifiers | locks, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  bool handle(const XKeyEvent& event, bool pressed) {
    const KeyCode keycode = static_cast<KeyCode>(event.keycode);
    if (!pressed) {
      // The modifiers may be let go first; the release belongs to the press of its key.
      auto down = down_.find(keycode);
      if (down == down_.end()) return false;
      const KeyChord chord = down->second;
      down_.erase(down);
      sink_.key_event(chord, KeyState::Released);
      return true;
    }
    const unsigned modifiers = event.state & (ControlMask | ShiftMask | alt_ | super_);
    for (const auto& grab : grabs_) {
      if (grab.modifiers != modifiers) continue;
      for (KeyCode grabbed : grab.keycodes) {
        if (grabbed != keycode) continue;
        const KeyChord chord = grab.chord;
        down_[keycode] = chord;
        sink_.key_event(chord, KeyState::Pressed);
        return true;
      }
    }
    return false;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    bool handled = false;
    run_guarded([&] {
      handled = static_cast<X11KeyGrabber*>(data)->handle(event->xkey, event->type == KeyPress);
    });
    return handled ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_;
  GlobalShortcuts& sink_;
  unsigned alt_ = Mod1Mask;
  unsigned super_ = Mod4Mask;
  unsigned num_lock_ = 0;
  std::vector<Grab> grabs_;
  std::map<KeyCode, KeyChord> down_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  auto shortcuts = std::make_unique<GlobalShortcuts>(kNoGlobalGrab);
  if (display != nullptr && !wayland_session(display))
    shortcuts->use_grabber(std::make_unique<X11KeyGrabber>(display, *shortcuts));
  return shortcuts;
}

}  // namespace tessavo::platform::gtk
