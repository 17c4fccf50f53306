"""A StatusNotifierWatcher for a test's private D-Bus session, and a remote for tray items.

Xvfb has no panel, so nothing would take the shell's tray icon. `SniWatcher` owns
org.kde.StatusNotifierWatcher on the given bus, records every item that registers and acts
as the (only) host. `SniItem` then does what a desktop panel does with an item: left click
(Activate), right click (ContextMenu), and reading and clicking its exported menu
(com.canonical.dbusmenu).

    with SniWatcher(bus_address) as watcher:
        item = watcher.wait_for_item(timeout=10)
        item.activate()                      # a left click on the icon
        item.click_menu_entry("Show Tessavo")

Needs python3-gi (Debian's /usr/bin/python3).
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field

from gi.repository import Gio, GLib

from .bus_service import CALL_TIMEOUT_MS, BusService

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
DEFAULT_ITEM_PATH = "/StatusNotifierItem"

_WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


@dataclass
class MenuEntry:
    id: int
    label: str
    type: str  # "standard" or "separator"
    enabled: bool
    visible: bool
    children: list["MenuEntry"] = field(default_factory=list)


def _menu_entry(layout) -> MenuEntry:
    item_id, props, children = layout
    return MenuEntry(
        id=item_id,
        label=props.get("label", ""),
        type=props.get("type", "standard"),
        enabled=props.get("enabled", True),
        visible=props.get("visible", True),
        children=[_menu_entry(child) for child in children],
    )


class SniItem:
    """One registered tray item, driven the way a panel drives it."""

    def __init__(self, connection: Gio.DBusConnection, bus_name: str, path: str):
        self._connection = connection
        self.bus_name = bus_name
        self.path = path

    def _call(self, path, interface, method, args, reply_type=None):
        return self._connection.call_sync(
            self.bus_name, path, interface, method, args,
            GLib.VariantType(reply_type) if reply_type else None,
            Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None,
        )

    def properties(self) -> dict:
        reply = self._call(
            self.path, "org.freedesktop.DBus.Properties", "GetAll",
            GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})",
        )
        return reply.unpack()[0]

    def activate(self, x: int = 10, y: int = 10) -> None:
        """A left click on the icon."""
        self._call(self.path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def context_menu(self, x: int = 10, y: int = 10) -> None:
        """A right click on the icon, for a host that lets the item show its menu."""
        self._call(self.path, ITEM_INTERFACE, "ContextMenu", GLib.Variant("(ii)", (x, y)))

    def secondary_activate(self, x: int = 10, y: int = 10) -> None:
        """A middle click on the icon."""
        self._call(self.path, ITEM_INTERFACE, "SecondaryActivate", GLib.Variant("(ii)", (x, y)))

    def menu_path(self) -> str:
        return self.properties()["Menu"]

    def menu(self) -> list[MenuEntry]:
        """The exported menu's top-level entries, as a panel reads them on a right click."""
        path = self.menu_path()
        self._call(path, MENU_INTERFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        reply = self._call(
            path, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
            "(u(ia{sv}av))",
        )
        _revision, root = reply.unpack()
        return _menu_entry(root).children

    def click_menu_entry(self, label: str, expect_exit: bool = False) -> None:
        """Clicks the visible entry with this label. With `expect_exit`, the item's process
        may end before it answers (the "Quit" entry), which is then not an error."""
        entries = [e for e in self.menu() if e.label == label and e.visible]
        if not entries:
            raise LookupError(f"no menu entry {label!r} in {[e.label for e in self.menu()]}")
        args = GLib.Variant("(isvu)", (entries[0].id, "clicked", GLib.Variant("i", 0), 0))
        try:
            self._call(self.menu_path(), MENU_INTERFACE, "Event", args)
        except GLib.Error:
            if not expect_exit:
                raise


class SniWatcher(BusService):
    """Owns org.kde.StatusNotifierWatcher on `bus_address` and records registered items."""

    name = WATCHER_NAME
    path = WATCHER_PATH
    xml = _WATCHER_XML

    def __init__(self, bus_address: str):
        super().__init__(bus_address)
        self._items: list[tuple[str, str]] = []
        self._registrations: list[tuple[str, str]] = []

    # -- what tests read -----------------------------------------------------------------

    def items(self) -> list[tuple[str, str]]:
        """(bus name, object path) of every item registered and still on the bus."""
        with self.lock:
            return list(self._items)

    def registrations(self) -> list[tuple[str, str]]:
        """Every registration call received, repeats included, oldest first."""
        with self.lock:
            return list(self._registrations)

    def wait_for_item(self, timeout: float = 10.0) -> SniItem:
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self._items:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no tray item registered with the StatusNotifierWatcher")
                self.lock.wait(left)
            bus_name, path = self._items[-1]
        return SniItem(self.client, bus_name, path)

    # -- the watcher's side --------------------------------------------------------------

    def on_started(self, connection) -> None:
        connection.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
            self._on_name_owner_changed,
        )

    def on_call(self, connection, sender, method, params, invocation) -> None:
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # Items name either their bus name or, on the sender's connection, their path.
            if service.startswith("/"):
                entry = (sender, service)
            else:
                entry = (service, DEFAULT_ITEM_PATH)
            with self.lock:
                self._registrations.append(entry)
                if entry not in self._items:
                    self._items.append(entry)
                self.lock.notify_all()
            invocation.return_value(None)
            connection.emit_signal(
                None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                GLib.Variant("(s)", (entry[0] + entry[1],)),
            )
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            super().on_call(connection, sender, method, params, invocation)

    def on_get(self, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [bus + path for bus, path in self.items()])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _on_name_owner_changed(self, connection, sender, path, interface, signal, params):
        name, _old_owner, new_owner = params.unpack()
        if new_owner:
            return
        with self.lock:
            gone = [item for item in self._items if item[0] == name]
            self._items = [item for item in self._items if item[0] != name]
            self.lock.notify_all()
        for bus, item_path in gone:
            connection.emit_signal(
                None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemUnregistered",
                GLib.Variant("(s)", (bus + item_path,)),
            )


if __name__ == "__main__":
    # Stand-alone, from tests/e2e: `python3 -m support.sni_watcher` keeps a watcher on the
    # current session bus and prints what registers.
    import os

    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    with SniWatcher(address) as watcher:
        print("watching", address, flush=True)
        seen = 0
        while True:
            time.sleep(0.5)
            registrations = watcher.registrations()
            for bus, path in registrations[seen:]:
                print("registered", bus + path, flush=True)
            seen = len(registrations)
