"""A stand-in desktop file manager for a test's private D-Bus session: owns
org.freedesktop.FileManager1 and records what it was asked to show."""

from __future__ import annotations

import time

from .bus_service import BusService

_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""


class FakeFileManager(BusService):
    name = "org.freedesktop.FileManager1"
    path = "/org/freedesktop/FileManager1"
    xml = _XML

    def __init__(self, bus_address: str):
        super().__init__(bus_address)
        self._calls: list[tuple[str, list[str]]] = []

    def calls(self) -> list[tuple[str, list[str]]]:
        """(method, URIs) of every call received, oldest first."""
        with self.lock:
            return list(self._calls)

    def wait_for_calls(self, count: int = 1, timeout: float = 10.0) -> list[tuple[str, list[str]]]:
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self._calls) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"the file manager got {self._calls}, not {count} calls")
                self.lock.wait(left)
            return list(self._calls)

    def on_call(self, connection, sender, method, params, invocation) -> None:
        uris, _startup_id = params.unpack()
        with self.lock:
            self._calls.append((method, list(uris)))
            self.lock.notify_all()
        invocation.return_value(None)
