"""The application frame as the tests see it: its connection state, texts, and whether the
header fits the window.

    wait_connection(session, "connected", timeout=40)
    page_text(session, "header h1")              # None when nothing matches
"""

from __future__ import annotations

from support.harness import ShellSession, wait_until


def connection_state(session: ShellSession) -> str | None:
    """"connecting", "connected", "no-backend" or "offline" (None before the frame mounts)."""
    return session.driver.execute_script(
        "const root = document.querySelector('[data-connection]');"
        "return root ? root.getAttribute('data-connection') : null;")


def wait_connection(session: ShellSession, state: str, timeout: float) -> None:
    wait_until(lambda: connection_state(session) == state, timeout=timeout, what=f"connection state {state}")


def page_text(session: ShellSession, css: str) -> str | None:
    """The trimmed text of the first element matching `css`, or None."""
    return session.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null;", css)


_HEADER_FIT = """
const header = document.querySelector('header');
const box = header.getBoundingClientRect();
const clipped = [...header.querySelectorAll('h1, button, [data-testid=connection-badge]')]
  .filter((el) => {
    const r = el.getBoundingClientRect();
    return r.left < 0 || r.right > innerWidth || r.top < box.top || r.bottom > box.bottom
      || el.scrollWidth > el.clientWidth;
  })
  .map((el) => el.getAttribute('aria-label') || el.textContent.trim());
return { clipped, header: [header.scrollWidth, header.clientWidth],
         page: [document.documentElement.scrollWidth, innerWidth],
         labelsShown: [...header.querySelectorAll('nav button span')].map((s) => s.offsetWidth > 1) };
"""


def header_fit(session: ShellSession, width: int, height: int, text_size: str = "") -> dict:
    """Resizes the window, sets the root text size ("200%"; "" for the default) and
    reports the header: `clipped` (names of controls cut off or outside the window),
    `header` and `page` ([scroll width, visible width]) and `labelsShown` (per
    navigation label). The caller restores the size; the text size is reset here."""
    session.driver.set_window_rect(width=width, height=height)
    wait_until(lambda: session.driver.execute_script("return innerWidth;") == width, timeout=5,
               what="the window's new size")
    session.driver.execute_script("document.documentElement.style.fontSize = arguments[0];", text_size)
    try:
        return session.driver.execute_script(_HEADER_FIT)
    finally:
        session.driver.execute_script("document.documentElement.style.fontSize = '';")
