"""Reading and working the page of a started shell the way a user does: real clicks on
buttons found by their label, typing into fields, the open dialog.

    click_button(session, "Restore", "[data-testid=trash]")
    click_nav(session, "Trash")                 # the header's buttons and the "More" menu
    type_into(session, "form input", "hello")
"""

from __future__ import annotations

from support.harness import wait_until

MORE_MENU = ("Metrics", "Trash")


def script(session, code: str, *args):
    return session.driver.execute_script(code, *args)


def panel(session) -> str | None:
    """The panel the main area shows ("none" for the board)."""
    return script(session, "return document.querySelector('[data-panel]')?.dataset.panel")


def texts(session, css: str) -> list[str]:
    return script(session, "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css)


def text(session, css: str) -> str:
    return script(session, "return document.querySelector(arguments[0])?.textContent ?? ''", css)


def find_button(session, label: str, within: str = "body") -> str | None:
    """The element id of the button (or menu item) inside `within` whose accessible label,
    else trimmed text, is `label`; None when there is none."""
    for element in session.driver.find_all(f"{within} button, {within} [role=menuitem]"):
        name = session.driver.command("GET", f"/element/{element}/attribute/aria-label")
        if (name or session.driver.text(element).strip()) == label:
            return element
    return None


def click_button(session, label: str, within: str = "body", timeout: float = 10) -> None:
    session.driver.click(wait_until(lambda: find_button(session, label, within), timeout=timeout,
                                    what=f"a {label!r} button in {within}"))


def button_enabled(session, label: str, within: str = "body") -> bool:
    element = find_button(session, label, within)
    return element is not None and session.driver.command("GET", f"/element/{element}/enabled")


def click_nav(session, label: str, settle: float = 5) -> None:
    """A header navigation button, or an entry of its "More" menu (waiting up to `settle`
    seconds for the menu to close)."""
    if label in MORE_MENU:
        click_button(session, "More", "header")
        click_button(session, label, "[role=menu]")
        # While the menu is open the rest of the page takes no pointer input.
        wait_until(lambda: not script(session, "return document.querySelector('[role=menu]') !== null"
                                               " || getComputedStyle(document.body).pointerEvents === 'none'"),
                   timeout=settle, what="the menu to close")
    else:
        click_button(session, label, "header")


def go_to_board(session) -> None:
    if panel(session) != "none":
        click_nav(session, "Board")
        wait_until(lambda: panel(session) == "none", timeout=5, what="the board")


def type_into(session, css: str, value: str) -> None:
    """Puts `value` into the field as typing would leave it (an input event follows)."""
    script(session, "const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1];"
                    "el.dispatchEvent(new Event('input', {bubbles: true}));", css, value)


def choose_option(session, css: str, value: str) -> None:
    script(session, "const el = document.querySelector(arguments[0]); el.value = arguments[1];"
                    "el.dispatchEvent(new Event('change', {bubbles: true}));", css, value)


def dialog(session) -> dict | None:
    """The open dialog's title and text, or None."""
    return script(session, "const d = document.querySelector('[role=dialog], [role=alertdialog]');"
                           "return d && {title: (document.getElementById(d.getAttribute('aria-labelledby'))"
                           "  ?? d.querySelector('h1, h2, h3, [role=heading]'))?.textContent.trim(),"
                           "text: d.textContent};")
