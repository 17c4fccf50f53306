"""A freedesktop notification server for a test's private D-Bus session.

Xvfb has no desktop, so nothing would show the shell's notifications. `NotificationServer`
owns org.freedesktop.Notifications on the given bus and records every notification.

    with NotificationServer(bus_address) as server:
        note = server.wait_for(lambda n: n.summary == "Asked of you", timeout=10)

Needs python3-gi (Debian's /usr/bin/python3).
"""

from __future__ import annotations

import time
from dataclasses import dataclass

from gi.repository import GLib

from .bus_service import BusService

_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="caps" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


@dataclass
class Notification:
    id: int
    app_name: str
    summary: str
    body: str


class NotificationServer(BusService):
    name = "org.freedesktop.Notifications"
    path = "/org/freedesktop/Notifications"
    xml = _XML

    def __init__(self, bus_address: str):
        super().__init__(bus_address)
        self._shown: list[Notification] = []

    def shown(self) -> list[Notification]:
        with self.lock:
            return list(self._shown)

    def wait_for(self, predicate, timeout: float = 10.0) -> Notification:
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for note in self._shown:
                    if predicate(note):
                        return note
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no matching notification among {self._shown}")
                self.lock.wait(left)

    def on_call(self, connection, sender, method, params, invocation) -> None:
        if method == "Notify":
            app_name, _replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
            with self.lock:
                note = Notification(len(self._shown) + 1, app_name, summary, body)
                self._shown.append(note)
                self.lock.notify_all()
            invocation.return_value(GLib.Variant("(u)", (note.id,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "tessavo-tests", "1.0", "1.2")))
        else:
            super().on_call(connection, sender, method, params, invocation)
