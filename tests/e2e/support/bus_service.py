"""A D-Bus service object that a test runs on its private session bus, from its own thread.

Subclasses give the introspection XML, the object path and the well-known name, and answer
method calls and property reads; the base owns the name, runs a GLib main loop in a thread
of its own and gives the test a separate client connection for its own calls.

Needs python3-gi (Debian's /usr/bin/python3).
"""

from __future__ import annotations

import threading

from gi.repository import Gio, GLib

CALL_TIMEOUT_MS = 5000
_DO_NOT_QUEUE = 4
_PRIMARY_OWNER = 1


def connect(bus_address: str) -> Gio.DBusConnection:
    flags = (
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    )
    return Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)


class BusService:
    name: str = ""
    path: str = ""
    xml: str = ""

    def __init__(self, bus_address: str):
        self.bus_address = bus_address
        self.lock = threading.Condition()
        self.client: Gio.DBusConnection | None = None
        self._thread: threading.Thread | None = None
        self._loop: GLib.MainLoop | None = None
        self._startup_error: BaseException | None = None

    # -- for subclasses ------------------------------------------------------------------

    def on_call(self, connection, sender, method: str, params: GLib.Variant, invocation) -> None:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(self, name: str) -> GLib.Variant | None:
        return None

    def on_started(self, connection: Gio.DBusConnection) -> None:
        """Runs in the service's thread once the name is owned."""

    # -- life cycle ------------------------------------------------------------------------

    def start(self):
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise TimeoutError(f"{self.name} did not start")
        if self._startup_error:
            raise self._startup_error
        self.client = connect(self.bus_address)
        return self

    def stop(self) -> None:
        """Drops the name (as when the real service quits) and ends the thread."""
        if self._loop:
            self._loop.get_context().invoke_full(GLib.PRIORITY_DEFAULT, self._quit)
        if self._thread:
            self._thread.join(10)
        if self.client:
            self.client.close_sync(None)
            self.client = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- the service's thread ----------------------------------------------------------------

    def _run(self, ready: threading.Event) -> None:
        context = GLib.MainContext()
        context.push_thread_default()
        try:
            connection = connect(self.bus_address)
            info = Gio.DBusNodeInfo.new_for_xml(self.xml).interfaces[0]
            connection.register_object(
                self.path, info,
                lambda c, sender, p, i, method, params, inv: self.on_call(
                    c, sender, method, params, inv),
                lambda c, sender, p, i, name: self.on_get(name),
                None,
            )
            reply = connection.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", GLib.Variant("(su)", (self.name, _DO_NOT_QUEUE)),
                GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None,
            )
            if reply.unpack()[0] != _PRIMARY_OWNER:
                raise RuntimeError(f"{self.name} is already owned on this bus")
            self.on_started(connection)
            self._loop = GLib.MainLoop(context)
        except BaseException as error:  # handed to start()
            self._startup_error = error
            ready.set()
            context.pop_thread_default()
            return
        ready.set()
        self._loop.run()
        connection.close_sync(None)
        context.pop_thread_default()

    def _quit(self) -> bool:
        self._loop.quit()
        return False
