"""The tray icon as a desktop panel sees it over D-Bus: a StatusNotifierItem with the
application's icon and a three-entry menu; a left click shows the window and never opens
the menu, a right click opens the menu and never shows the window."""

import time
from pathlib import Path

import gi
import pytest

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from support.harness import REPO_ROOT, wait_until  # noqa: E402
from support.sni_watcher import SniWatcher  # noqa: E402
from support.x11 import click_at, hide_main_window, visible_windows, window_geometry  # noqa: E402

ICON_PNG = REPO_ROOT / "icons" / "32x32.png"


def popup_menus(shell, xvfb, before):
    """Windows of the shell that appeared since `before` and are on the screen."""
    found = []
    for window in visible_windows(xvfb.display, shell.pid):
        if window in before:
            continue
        x, y, width, height = window_geometry(xvfb.display, window)
        if x >= 0 and y >= 0 and width > 20 and height > 20:
            found.append((window, (x, y, width, height)))
    return found


def expected_argb_pixels(png: Path) -> bytes:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(png))
    assert pixbuf.get_has_alpha() and pixbuf.get_n_channels() == 4
    pixels, stride = pixbuf.get_pixels(), pixbuf.get_rowstride()
    argb = bytearray()
    for row in range(pixbuf.get_height()):
        line = pixels[row * stride: row * stride + pixbuf.get_width() * 4]
        for i in range(0, len(line), 4):
            r, g, b, a = line[i:i + 4]
            argb += bytes((a, r, g, b))
    return bytes(argb)


def test_item_shows_the_icon_and_the_three_entry_menu(launch_shell, sni_watcher):
    launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    props = item.properties()

    assert props["Status"] == "Active"
    assert props["Category"] == "ApplicationStatus"
    assert props["ItemIsMenu"] is False, "a left click must reach the application"
    assert props["Title"] == "" and props["ToolTip"][0] == "" and props["ToolTip"][2] == ""
    pixmaps = props["IconPixmap"]
    assert len(pixmaps) == 1
    width, height, data = pixmaps[0]
    assert (width, height) == (32, 32)
    # ARGB32 in network byte order, pixel for pixel the default window icon.
    assert bytes(data) == expected_argb_pixels(ICON_PNG)

    menu = [(entry.type, entry.label, entry.enabled, entry.visible) for entry in item.menu()]
    assert menu == [
        ("standard", "Show Tessavo", True, True),
        ("separator", "", True, True),
        ("standard", "Quit", True, True),
    ]


def test_item_registers_again_whenever_a_watcher_appears(launch_shell, dbus_session):
    shell = launch_shell()  # no panel yet: not an error, the icon waits for one
    assert shell.alive()
    for _panel_start in range(2):
        with SniWatcher(dbus_session.address) as watcher:
            item = watcher.wait_for_item(timeout=30)
            assert [e.label for e in item.menu() if e.label] == ["Show Tessavo", "Quit"]
    assert shell.alive()
    assert "app_quit" not in [e["event"] for e in shell.log_events()]


def test_left_click_shows_the_window_without_opening_a_menu(launch_shell, sni_watcher, xvfb):
    shell = launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    main_shown = hide_main_window(xvfb.display, shell.pid)
    before = visible_windows(xvfb.display, shell.pid)

    item.activate()
    wait_until(main_shown, timeout=10, what="the window to show")
    time.sleep(0.5)  # a menu would have popped up by now
    assert popup_menus(shell, xvfb, before + main_shown()) == []


@pytest.mark.parametrize("click", [
    lambda item: item.context_menu(300, 200),  # right click
    lambda item: item.secondary_activate(300, 200),  # middle click
], ids=["right_click", "middle_click"])
def test_other_clicks_leave_a_hidden_window_hidden(launch_shell, sni_watcher, xvfb, click):
    shell = launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    main_shown = hide_main_window(xvfb.display, shell.pid)

    click(item)
    time.sleep(1.0)  # the window would be shown by now
    assert main_shown() == []
    assert shell.alive()


def test_right_click_menu_shows_the_window_from_its_first_entry(launch_shell, sni_watcher, xvfb):
    shell = launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    shell.driver.execute_script("window.__trayMarker = 'same page';")
    main_shown = hide_main_window(xvfb.display, shell.pid)
    before = visible_windows(xvfb.display, shell.pid)

    item.context_menu(300, 200)
    menus = wait_until(lambda: popup_menus(shell, xvfb, before), timeout=10,
                       what="the tray menu to pop up")
    _window, (x, y, width, height) = menus[0]
    assert (x, y) == (300, 200), "the menu opens where the panel was clicked"
    assert main_shown() == []

    click_at(xvfb.display, x + width // 3, y + 12)  # "Show Tessavo", the first entry
    wait_until(main_shown, timeout=10, what="the window to show")
    assert shell.driver.execute_script("return window.__trayMarker") == "same page"
    assert shell.alive()
