"""Finding and answering the shell's modal message box under Xvfb.

The box takes the keyboard focus when it opens (there is no window manager under Xvfb to
give it), so pressing Return answers its one button.

    box = wait_for_message_box("Tessavo could not start", env=shell_env, timeout=15)
    dismiss_message_box(box, env=shell_env)
"""

from __future__ import annotations

import re
import subprocess
import time


def _xdotool(args: list[str], env: dict | None, timeout: float) -> str:
    done = subprocess.run(
        ["xdotool", *args], env=env, capture_output=True, text=True, timeout=timeout
    )
    return done.stdout


def visible_windows_titled(title: str, env: dict | None = None) -> list[str]:
    """X window ids of the visible windows whose title is exactly `title`."""
    pattern = "^" + re.escape(title) + "$"
    return _xdotool(["search", "--onlyvisible", "--name", pattern], env, 10).split()


def wait_for_message_box(title: str, env: dict | None = None, timeout: float = 15.0) -> str:
    """The X window id of the box titled `title`, once it is shown."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = visible_windows_titled(title, env)
        if windows:
            return windows[0]
        time.sleep(0.1)
    raise TimeoutError(f"no window titled {title!r} appeared within {timeout} s")


def dismiss_message_box(window: str, env: dict | None = None, timeout: float = 10.0) -> None:
    """Presses Return in the box and waits until it is gone."""
    _xdotool(["windowfocus", "--sync", window], env, timeout)
    _xdotool(["key", "Return"], env, timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if window not in _xdotool(["search", "--onlyvisible", "--name", ""], env, timeout).split():
            return
        time.sleep(0.1)
    raise TimeoutError(f"the message box {window} was still shown after Return")
