"""Reading and pressing things in the page of a started shell, and keeping screenshots.

    click_button(session, "[data-testid=crash-dialog]", "Not now")
    wait_page_text(session, "[data-testid=recovery]", lambda text: "Settings reset." in text)
    keep_screenshots(session, "recovery-screen", tmp_path)
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable

from .harness import ShellSession, wait_until

# The window's size by default and at its minimum.
WINDOW_SIZES = {"": (1100, 720), "-small": (820, 520)}


def page_text(session: ShellSession, css: str) -> str | None:
    """The text of the first element matching `css`, as rendered (innerText), or None."""
    return session.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.innerText : null;", css)


def wait_page_text(session: ShellSession, css: str, predicate: Callable[[str], bool],
                   timeout: float = 15, what: str | None = None) -> str:
    """Waits until the text of `css` satisfies `predicate`; returns it."""
    return wait_until(lambda: (lambda text: text if text is not None and predicate(text) else None)(
        page_text(session, css)), timeout=timeout, what=what or f"text of {css}")


def buttons(session: ShellSession, scope: str) -> list[str]:
    """The labels of the buttons inside `scope`, in page order."""
    return session.driver.execute_script(
        "return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.textContent.trim());",
        scope)


def click_button(session: ShellSession, scope: str, label: str, timeout: float = 10) -> None:
    """Clicks (as the user would) the enabled button inside `scope` whose text is `label`."""
    def find() -> str | None:
        for element in session.driver.find_all(f"{scope} button:not([disabled])"):
            if session.driver.text(element).strip() == label:
                return element
        return None

    session.driver.click(wait_until(find, timeout=timeout, what=f"button {label!r} in {scope}"))


def keep_screenshots(session: ShellSession, name: str, folder: Path) -> list[Path]:
    """Screenshots of the page at the window's default and minimum sizes, as `name`.png and
    `name`-small.png, into $TESSAVO_SCREENSHOT_DIR when set, else into `folder`. The window
    is left at its default size."""
    target = Path(os.environ.get("TESSAVO_SCREENSHOT_DIR") or folder)
    target.mkdir(parents=True, exist_ok=True)
    kept = []
    for suffix, (width, height) in [*WINDOW_SIZES.items()][::-1]:
        session.driver.set_window_rect(width=width, height=height)
        wait_until(lambda: session.driver.execute_script(
            "return window.innerWidth === arguments[0] ? true : null;", width), timeout=5,
            what=f"a {width} px wide window")
        # Two animation frames: the page has been laid out and painted at the new size.
        session.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        path = target / f"{name}{suffix}.png"
        path.write_bytes(session.driver.screenshot())
        kept.append(path)
    return kept
