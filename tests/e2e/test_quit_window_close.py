"""The window's close button only hides the window; the tray's "Show Tessavo" brings the
same page back. The close request is sent the way a window manager sends it."""

import ctypes
import subprocess

import pytest

from support.harness import wait_until
from support.sni_watcher import SniWatcher


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(display_name, window):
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
    assert display, "cannot open the display"
    try:
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.send_event = 1
        event.client.display = display
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def visible_windows(display, pid):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                            env={"DISPLAY": display}, capture_output=True, text=True)
    return [int(w) for w in result.stdout.split()]


@pytest.mark.parametrize("bring_back", [
    lambda item: item.click_menu_entry("Show Tessavo"),
    lambda item: item.activate(),  # a left click on the icon
], ids=["show_menu_entry", "left_click"])
def test_close_hides_and_the_tray_brings_the_same_page_back(launch_shell, dbus_session, xvfb,
                                                            bring_back):
    with SniWatcher(dbus_session.address) as watcher:
        shell = launch_shell()
        item = watcher.wait_for_item(timeout=30)
        shell.driver.execute_script("window.__pageMarker = 'still here';")
        windows = wait_until(lambda: visible_windows(xvfb.display, shell.pid), timeout=10,
                             what="the main window")

        for window in windows:
            request_close(xvfb.display, window)
        wait_until(lambda: not visible_windows(xvfb.display, shell.pid), timeout=10,
                   what="the window to hide")
        assert shell.alive()
        names = [e["event"] for e in shell.log_events()]
        assert "app_quit" not in names

        bring_back(item)
        wait_until(lambda: visible_windows(xvfb.display, shell.pid), timeout=10,
                   what="the window to show again")
        assert shell.driver.execute_script("return window.__pageMarker") == "still here"
        assert shell.invoke("get_engine_info") == {"ok": False, "error": "engine not running"}
