// The tray icon as a freedesktop StatusNotifierItem on the session bus, with its menu
// exported through libdbusmenu. The item is written by hand (not through an indicator
// library) because a left click must reach the application as a click instead of opening
// the menu: hosts call Activate for a left click and show the exported menu on a right
// click (or call ContextMenu, which pops up the same menu as a GtkMenu).
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/app_identity.hpp"
#include "platform/gtk/glib_error.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property reports this path, so a host looks for the exported dbusmenu tree here.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The watcher's bus name also serves as its interface name in the RegisterStatusNotifierItem call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for the item interface. start registers its first interface, so the names
// here must match the ones property() and on_method_call compare against.
constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// dbusmenu reads "_" as a mnemonic marker; the texts are shown as given.
std::string menu_label(const std::string& text) {
  // Each underscore is doubled, so "Save_As" becomes "Save__As", which dbusmenu shows with one
  // literal underscore.
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// The item protocol carries pixmaps as ARGB32 in network byte order.
GVariant* argb_pixmaps(const std::optional<RgbaIcon>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // Without an icon the result is an empty array, the same as empty_pixmaps.
  if (icon) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Each pixel is rotated from R,G,B,A to A,R,G,B, so bytes {10,20,30,255} become
    // {255,10,20,30}. A trailing group of fewer than four bytes stays zero.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // GLib copies the elements into the variant, so argb may go away once this returns. The
    // floating variant is taken by the @ay in the builder.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// A floating empty a(iiay), used for the overlay and attention pixmaps and inside the tooltip.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One exported tray item. It owns the bus connection, the registered object, the bus name, the
// watcher watch, the dbusmenu server and the popup. Every GLib callback gets `this` as user data,
// so the item must keep its address until it is destroyed; create_tray holds it in a unique_ptr
// for that reason.
class StatusNotifierItem {
 public:
  explicit StatusNotifierItem(TraySpec tray_spec) : spec_(std::move(tray_spec)) {}

  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The name watch and the name ownership are undone before the object is unregistered. The popup
  // was ref-sunk, so it is destroyed and then its own reference is dropped.
  ~StatusNotifierItem() {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_server_) g_object_unref(menu_server_);
    if (popup_) {
      gtk_widget_destroy(popup_);
      g_object_unref(popup_);
    }
    if (bus_) g_object_unref(bus_);
  }

  // Returns the GLib message of the first step that fails and leaves any partly built state to the
  // destructor. The name is owned and the watcher watched only after the object and the menu
  // exist, so a host that calls in at once finds both.
  Status start(int serial) {
    GError* raw_error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!bus_)
      return fail("tray icon: no session bus: " + std::string(error ? error->message : ""));

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &raw_error);
    error.reset(raw_error);
    if (!node) return fail("tray icon: " + std::string(error ? error->message : ""));
    // Static because GDBus keeps this pointer while the object is registered. The set-property
    // slot is null because every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable,
                                                   this, nullptr, &raw_error);
    g_dbus_node_info_unref(node);
    error.reset(raw_error);
    if (!object_id_) return fail("tray icon: " + std::string(error ? error->message : ""));

    build_exported_menu();

    // The name is unique per process and per item: pid 4242 with serial 1 gives
    // org.kde.StatusNotifierItem-4242-1.
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
    // Ownership is asynchronous. on_name_acquired runs later on the main loop, and registration
    // with the watcher waits for both the name and a watcher.
    owner_id_ =
        g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &StatusNotifierItem::on_name_acquired, nullptr, this, nullptr);
    // Hosts come and go (a panel restart): register again whenever a watcher appears.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::on_watcher_appeared,
        &StatusNotifierItem::on_watcher_vanished, this, nullptr);
    return {};
  }

 private:
  // Each entry that is not a separator stores its index in spec_.menu as object data, which lets
  // an activation find its entry again. The unrefs drop this function's references after the items
  // are appended and the root is handed to the server.
  void build_exported_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (std::size_t index = 0; index < spec_.menu.size(); ++index) {
      const TrayMenuItem& entry = spec_.menu[index];
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_label(entry.text).c_str());
        g_object_set_data(G_OBJECT(item), "tessavo-entry", GSIZE_TO_POINTER(index));
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&StatusNotifierItem::on_exported_item_activated), this);
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  // The application's handlers run under run_guarded: these are called from GLib.
  void select_menu_entry(std::size_t index) {
    // The index comes back through object data, so it is checked against the menu size. The
    // handler receives the entry's id, not its position.
    if (index < spec_.menu.size() && spec_.on_menu)
      run_guarded([&] { spec_.on_menu(spec_.menu[index].id); });
  }

  // Each host call is reported as one finished click, with the button up. No separate press is
  // sent.
  void report_click(MouseButton button) {
    if (!spec_.on_icon) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = button;
    event.state = ButtonState::Up;
    run_guarded([&] { spec_.on_icon(event); });
  }

  // At the screen position the host gives (where the icon was clicked); there is no
  // window of ours under the pointer to anchor the menu to.
  void pop_up_menu(int x, int y) {
    // The popup is built on first use and reused after that. ref_sink takes the floating menu, and
    // the destructor's unref balances it.
    if (!popup_) {
      popup_ = gtk_menu_new();
      g_object_ref_sink(popup_);
      for (std::size_t index = 0; index < spec_.menu.size(); ++index) {
        const TrayMenuItem& entry = spec_.menu[index];
        // gtk_menu_item_new_with_label does not parse mnemonics, so the raw text is used here
        // instead of menu_label.
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
          g_object_set_data(G_OBJECT(item), "tessavo-entry", GSIZE_TO_POINTER(index));
          g_signal_connect(item, "activate", G_CALLBACK(&StatusNotifierItem::on_popup_activated),
                           this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup_), item);
      }
      gtk_widget_show_all(popup_);
    }
    // A 1 x 1 rectangle at the host's point on the root window. With both gravities north-west,
    // the menu's top-left corner sits at the click.
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_), gdk_get_default_root_window(), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  void register_with_watcher() {
    // Both our name and a watcher are needed. Whichever of on_name_acquired and
    // on_watcher_appeared comes second does the registration, and a watcher that comes back
    // triggers it again. The call does not wait for an answer and does not auto-start a watcher.
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  // Returns a new floating variant on each read, which GDBus sinks.
  GVariant* property(const char* name) const {
    const std::string_view which(name);
    if (which == "Category") return g_variant_new_string("ApplicationStatus");
    if (which == "Id") return g_variant_new_string(std::string(kAppIdentifier).c_str());
    if (which == "Status") return g_variant_new_string("Active");
    if (which == "WindowId") return g_variant_new_int32(0);
    if (which == "IconPixmap") return argb_pixmaps(spec_.icon);
    if (which == "OverlayIconPixmap" || which == "AttentionIconPixmap") return empty_pixmaps();
    if (which == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    // ItemIsMenu follows menu_on_left_click and tells hosts that a left click means the menu.
    if (which == "ItemIsMenu") return g_variant_new_boolean(spec_.menu_on_left_click);
    if (which == "Menu") return g_variant_new_object_path(kMenuPath);
    // Title, the icon names and the theme path are deliberately empty.
    return g_variant_new_string("");
  }

  // Replies before acting, so the host never waits on the menu or on the application's handler. x
  // and y stay 0 for calls with other arguments, such as Scroll, which is acknowledged and
  // otherwise ignored.
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* args, GDBusMethodInvocation* invocation,
                             gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierItem*>(self_ptr);
    const std::string_view which(method);
    gint32 x = 0, y = 0;
    if (g_variant_is_of_type(args, G_VARIANT_TYPE("(ii)"))) g_variant_get(args, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A left click opens the menu when menu_on_left_click is set. Otherwise it is reported to the
    // application as a left click.
    if (which == "Activate") {
      if (self->spec_.menu_on_left_click)
        self->pop_up_menu(x, y);
      else
        self->report_click(MouseButton::Left);
    } else if (which == "ContextMenu") {
      // A right click is reported to the application and also opens the menu.
      self->report_click(MouseButton::Right);
      self->pop_up_menu(x, y);
    } else if (which == "SecondaryActivate") {
      // SecondaryActivate is reported as a middle click only.
      self->report_click(MouseButton::Middle);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer self_ptr) {
    return static_cast<StatusNotifierItem*>(self_ptr)->property(name);
  }

  static void on_exported_item_activated(DbusmenuMenuitem* item, guint, gpointer self_ptr) {
    // GPOINTER_TO_SIZE undoes the GSIZE_TO_POINTER stored when the menu was built.
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "tessavo-entry"));
    static_cast<StatusNotifierItem*>(self_ptr)->select_menu_entry(index);
  }

  static void on_popup_activated(GtkMenuItem* item, gpointer self_ptr) {
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "tessavo-entry"));
    static_cast<StatusNotifierItem*>(self_ptr)->select_menu_entry(index);
  }

  static void on_name_acquired(GDBusConnection*, const char*, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierItem*>(self_ptr);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierItem*>(self_ptr);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  // Only the flag is cleared. The name stays owned, so the next watcher that appears gets a fresh
  // registration.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self_ptr) {
    static_cast<StatusNotifierItem*>(self_ptr)->watcher_present_ = false;
  }

  TraySpec spec_;
  // Held from start until destruction; the object, name and watch ids below all belong to this
  // connection.
  GDBusConnection* bus_ = nullptr;
  // Zero means the step was not done, which the destructor checks one by one.
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  DbusmenuServer* menu_server_ = nullptr;
  GtkWidget* popup_ = nullptr;
  bool name_owned_ = false;
  bool watcher_present_ = false;
};

// Tray icons live as long as the process (the shell hands out no handle to remove one).
std::vector<std::unique_ptr<StatusNotifierItem>>& live_items() {
  // Items are only appended, so the addresses handed to GLib stay valid. The vector's size numbers
  // the next item's bus name.
  static std::vector<std::unique_ptr<StatusNotifierItem>> items;
  return items;
}

Status check_icon(const std::optional<RgbaIcon>& icon) {
  // No icon passes. An icon that is_complete rejects is refused, with its width, height and byte
  // count in the text.
  if (!icon || icon->is_complete()) return {};
  return fail("tray icon: the image is " + std::to_string(icon->width) + " x " +
              std::to_string(icon->height) + " but holds " + std::to_string(icon->rgba.size()) +
              " bytes of RGBA");
}

Status check_menu(const std::vector<TrayMenuItem>& menu) {
  // Separators need no id. Every other entry must have one, because a menu selection hands that id
  // to on_menu.
  for (const TrayMenuItem& entry : menu)
    if (!entry.separator && entry.id.empty())
      return fail("tray menu: the item \"" + entry.text + "\" has no id");
  return {};
}

}  // namespace

bool tray_host_present() {
  // Asks the bus daemon synchronously and waits at most 1000 ms. No bus, an error and a timeout
  // all count as no host.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

Status create_tray(TraySpec tray_spec) {
  // Both checks run before anything touches the bus, so a bad menu or icon leaves no partial item
  // behind.
  if (auto ok = check_menu(tray_spec.menu); !ok) return ok;
  if (auto ok = check_icon(tray_spec.icon); !ok) return ok;
  auto item = std::make_unique<StatusNotifierItem>(std::move(tray_spec));
  // The first item gets serial 1, the next 2, and so on. When start fails, the item is dropped
  // here and its destructor undoes whatever was set up.
  if (auto started = item->start(static_cast<int>(live_items().size()) + 1); !started)
    return started;
  live_items().push_back(std::move(item));
  return {};
}

}  // namespace tessavo::platform::gtk
