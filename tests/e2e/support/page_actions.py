"""Reading and pressing things in the page of a started shell.

    click_button(session, "[data-testid=crash-dialog]", "Not now")
    wait_page_text(session, "[data-testid=recovery]", lambda text: "Settings reset." in text)
"""

from __future__ import annotations

from typing import Callable

from .harness import ShellSession, WebDriverError, wait_until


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


def click(session: ShellSession, css: str, timeout: float = 5) -> None:
    """Scrolls the first match of `css` into view (inside its scrolling column too) and
    clicks it once it takes clicks (a closing dialog holds the page's pointer events for
    a moment)."""
    def attempt() -> bool:
        try:
            session.driver.execute_script(
                "document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
            session.driver.click(session.driver.find(css))
            return True
        except WebDriverError as error:
            if "not interactable" not in str(error):
                raise
            return False

    wait_until(attempt, timeout=timeout, what=f"{css} to take a click")


def click_button(session: ShellSession, scope: str, label: str, timeout: float = 10) -> None:
    """Clicks (as the user would) the enabled button inside `scope` whose text is `label`."""
    def find() -> str | None:
        for element in session.driver.find_all(f"{scope} button:not([disabled])"):
            if session.driver.text(element).strip() == label:
                return element
        return None

    session.driver.click(wait_until(find, timeout=timeout, what=f"button {label!r} in {scope}"))
