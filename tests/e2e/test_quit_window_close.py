"""The window's close button only hides the window; the tray's "Show Tessavo" brings the
same page back. The close request is sent the way a window manager sends it."""

import pytest

from support.harness import wait_until
from support.x11 import hide_main_window


@pytest.mark.parametrize("bring_back", [
    lambda item: item.click_menu_entry("Show Tessavo"),
    lambda item: item.activate(),  # a left click on the icon
], ids=["show_menu_entry", "left_click"])
def test_close_hides_and_the_tray_brings_the_same_page_back(launch_shell, sni_watcher, xvfb,
                                                            bring_back):
    shell = launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    shell.driver.execute_script("window.__pageMarker = 'still here';")

    main_shown = hide_main_window(xvfb.display, shell.pid)
    assert shell.alive()
    names = [e["event"] for e in shell.log_events()]
    assert "app_quit" not in names

    bring_back(item)
    wait_until(main_shown, timeout=10, what="the window to show again")
    assert shell.driver.execute_script("return window.__pageMarker") == "still here"
    assert shell.invoke("get_engine_info") == {"ok": False, "error": "engine not running"}
