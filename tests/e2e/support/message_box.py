"""Finding and answering the shell's modal message box under Xvfb.

The box takes the keyboard focus when it opens (there is no window manager under Xvfb to
give it), so pressing Return answers its one button.

    box = wait_for_message_box("Tessavo could not start", env=shell_env, timeout=15)
    dismiss_message_box(box, env=shell_env)
"""

from __future__ import annotations

import os

from .harness import wait_until
from .x11 import windows_titled, xdotool


def _display(env: dict | None) -> str:
    return (os.environ if env is None else env)["DISPLAY"]


def wait_for_message_box(title: str, env: dict | None = None, timeout: float = 15.0) -> str:
    """The X window id of the box titled `title`, once it is shown (on `env`'s display)."""
    windows = wait_until(lambda: windows_titled(_display(env), None, title), timeout=timeout,
                         interval=0.1, what=f"a window titled {title!r}")
    return str(windows[0])


def dismiss_message_box(window: str, env: dict | None = None, timeout: float = 10.0) -> None:
    """Presses Return in the box and waits until it is gone."""
    display = _display(env)
    xdotool(display, "windowfocus", "--sync", window)
    xdotool(display, "key", "Return")
    wait_until(lambda: window not in xdotool(display, "search", "--onlyvisible", "--name", "").split(),
               timeout=timeout, interval=0.1, what=f"the message box {window} to close after Return")
