"""What a window manager and a user's mouse do to the shell's windows, under Xvfb.

    request_close(display, window)          # the title bar's close button
    visible_windows(display, pid)           # mapped windows of the process (popups too)
    windows_titled(display, pid, "Tessavo") # the main window while it is shown
    shown = hide_main_window(display, pid)  # closes it; shown() lists it while shown again
    click_at(display, x, y)                 # a left click on the screen
"""

from __future__ import annotations

import ctypes
import re
import subprocess
from typing import Callable

from .harness import wait_until


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33


def request_close(display_name: str, window: int) -> None:
    """Sends WM_DELETE_WINDOW, what a window manager's close button does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise OSError(f"cannot open the display {display_name}")
    try:
        event = _XEvent()
        event.client.type = _CLIENT_MESSAGE
        event.client.send_event = 1
        event.client.display = display
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise OSError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def xdotool(display_name: str, *args: str) -> str:
    done = subprocess.run(["xdotool", *args], env={"DISPLAY": display_name},
                          capture_output=True, text=True, timeout=10)
    return done.stdout


def visible_windows(display_name: str, pid: int) -> list[int]:
    """Mapped windows of process `pid`, popups (menus) included."""
    return [int(w) for w in xdotool(display_name, "search", "--onlyvisible", "--pid",
                                    str(pid)).split()]


def windows_titled(display_name: str, pid: int | None, title: str) -> list[int]:
    """Mapped windows of process `pid` (of any process with None) whose title is exactly
    `title`."""
    owner = [] if pid is None else ["--pid", str(pid)]
    return [int(w) for w in xdotool(display_name, "search", "--onlyvisible", *owner,
                                    "--name", "^" + re.escape(title) + "$").split()]


def hide_main_window(display_name: str, pid: int) -> Callable[[], list[int]]:
    """Closes the main window of `pid` (which hides it) and waits until it is gone; returns
    a test that lists the main window while it is shown again."""
    windows = wait_until(lambda: windows_titled(display_name, pid, "Tessavo"), timeout=10,
                         what="the main window")

    def shown() -> list[int]:
        visible = visible_windows(display_name, pid)
        return [window for window in windows if window in visible]

    for window in windows:
        request_close(display_name, window)
    wait_until(lambda: not shown(), timeout=10, what="the window to hide")
    return shown


def window_geometry(display_name: str, window: int) -> tuple[int, int, int, int]:
    """x, y, width, height of a window on the screen."""
    values = {}
    for line in xdotool(display_name, "getwindowgeometry", "--shell", str(window)).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def click_at(display_name: str, x: int, y: int) -> None:
    xdotool(display_name, "mousemove", "--sync", str(x), str(y), "click", "1")
