"""Focus and layout across the frame in the real window, one shell for the module: each
dialog, menu and bar opens with focus on its first useful control and gives focus back
to the control that opened it; names thousands of characters long never push a control
out of the window at its smallest size."""

from __future__ import annotations

import pytest

from support.frame import wait_connection
from support.harness import wait_until
from support.page import click_nav, go_to_board, panel, script
from support.standin import StandinClient

# The element a control finder names: inside `scope`, the first whose accessible label,
# else trimmed text, is `label` (`label` None: the scope itself).
_FIND = """
const [scope, label] = arguments;
const root = document.querySelector(scope);
if (!root || label === null) return root;
const name = (el) => el.getAttribute('aria-label') || el.getAttribute('placeholder')
  || el.textContent.replace(/\\s+/g, ' ').trim();
return [...root.querySelectorAll('button, [role=menuitem], [role=switch], input, textarea, select')]
  .find((el) => name(el) === label) ?? null;
"""

# The opener keeps its mark while it stays the same element; one drawn anew is known by its name.
_FOCUSED = ("return document.activeElement?.hasAttribute('data-e2e-opener') && arguments[2]"
            " || document.activeElement === (function () {" + _FIND + "}).apply(null, arguments);")

_ACTIVE = """
const el = document.activeElement;
if (!el || el === document.body) return 'the body';
return el.tagName + ' ' + (el.getAttribute('aria-label') || el.textContent.replace(/\\s+/g, ' ').trim().slice(0, 60));
"""

# Controls (visible, with a box) whose box reaches past the window's left or right edge.
_OUTSIDE = """
const [scope] = arguments;
return [...document.querySelectorAll(scope + ' button, ' + scope + ' input, ' + scope + ' select')]
  .filter((el) => el.getClientRects().length > 0)
  .map((el) => [el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40), el.getBoundingClientRect()])
  .filter(([, box]) => box.left < 0 || box.right > innerWidth)
  .map(([name, box]) => `${name} at ${Math.round(box.left)}..${Math.round(box.right)}`);
"""

LONG_NAME = "W" * 3000
LONG_TITLE = "Quarterly planning " * 158  # about 3,000 characters, in words


def focus(session, scope: str, label: str | None, mark: bool = False) -> None:
    """Focuses the control; with `mark`, marks it as the opener to return to."""
    assert script(session, "const el = (function () {" + _FIND + "}).apply(null, arguments);"
                           " if (!el) return false;"
                           " if (arguments[2]) {"
                           "   document.querySelectorAll('[data-e2e-opener]').forEach((e) => e.removeAttribute('data-e2e-opener'));"
                           "   el.setAttribute('data-e2e-opener', '');"
                           " }"
                           " el.focus(); return document.activeElement === el;", scope, label, mark), \
        f"{label!r} in {scope} could not take focus"


def wait_focused(session, scope: str, label: str | None, what: str, opener: bool = False) -> None:
    wait_until(lambda: script(session, _FOCUSED, scope, label, opener), timeout=10,
               what=f"focus on {what} (it is on {script(session, _ACTIVE)})")


def keys(session, *chord: str) -> None:
    """Presses the keys together, then lets them go."""
    down = [{"type": "keyDown", "value": key} for key in chord]
    up = [{"type": "keyUp", "value": key} for key in reversed(chord)]
    session.driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    session.driver.command("DELETE", "/actions")


def dialog_open(session) -> bool:
    return script(session, "return document.querySelector('[role=dialog], [role=alertdialog], [role=menu]') !== null")


@pytest.fixture(scope="module")
def app(module_shell):
    wait_connection(module_shell, "connected", timeout=40)
    module_shell.standin = StandinClient(module_shell.data_dir)
    yield module_shell
    module_shell.standin.clear_rules()


def anything_open(session) -> bool:
    return dialog_open(session) or script(session, "return !!document.querySelector('[data-testid=find-bar]')")


@pytest.fixture(autouse=True)
def nothing_left_open(app):
    """A test that failed half-way leaves no dialog to trap the next one's focus."""
    yield
    for _ in range(3):
        if not anything_open(app):
            return
        app.driver.press("Escape")
        try:
            wait_until(lambda: not anything_open(app), timeout=2, what="the page without dialogs")
        except TimeoutError:
            pass


def open_settings_page(session, label: str) -> None:
    if panel(session) != "settings":
        click_nav(session, "Settings")
    # The settings screen comes in a script of its own, fetched when it is first shown.
    wait_until(lambda: script(session, "return !!document.querySelector('[data-testid=settings] nav')"),
               timeout=10, what="the settings screen")
    focus(session, "[data-testid=settings] nav", label)
    session.driver.press("Enter")


def on_board(session) -> None:
    go_to_board(session)
    wait_until(lambda: script(session, "return !!document.querySelector('[data-task-id]')"), timeout=20,
               what="the to-dos")


def on_people(session) -> None:
    open_settings_page(session, "People")
    wait_until(lambda: script(session, "return !!document.querySelector('[data-testid=people-list] li')"), timeout=10,
               what="the people")


def on_shortcuts(session) -> None:
    open_settings_page(session, "Keyboard Shortcuts")
    wait_until(lambda: script(session, _FIND, "[data-testid=shortcuts-page]", "Edit"), timeout=10,
               what="the shortcuts")


def with_refused_microphone(session) -> None:
    go_to_board(session)
    session.standin.call("POST", "/__standin/recording", {"mic_granted": False})


def sidecar_died(session) -> None:
    script(session, "window.__TESSAVO__.__dispatch('sidecar-died', null);")


def press_enter(session) -> None:
    session.driver.press("Enter")


def press_find(session) -> None:
    keys(session, "\ue009", "f")  # Control+F


# name, page set-up, opener (scope, label), how it opens, first focus (scope, label), how it closes
DIALOGS = [
    ("confirmation", on_people, ("[data-testid=people-list]", "Forget Jonas"), press_enter,
     ("[role=dialog]", "Cancel"), "Escape"),
    ("feedback", on_board, ("header", "Send feedback or report a bug"), press_enter,
     ("[data-testid=feedback-dialog]", "What happened, and what did you expect instead?"), "Escape"),
    ("crash", on_board, ("header", "Settings"), sidecar_died,
     ("[data-testid=crash-dialog]", "Export & email…"), "Escape"),
    ("permission", with_refused_microphone, ("[data-testid=record-bar]", "Record"), press_enter,
     ("[data-testid=permission-dialog]", "Close"), "Escape"),
    ("consent", on_board, ("[data-testid=record-others]", None), lambda s: s.driver.press("Space"),
     ("[data-testid=consent-confirm]", None), "Escape"),
    ("task edit", on_board, ("[data-column=pending] [data-task-id]", "Edit"), press_enter, ("[role=dialog]", None),
     "Escape"),
    ("tool arguments", on_board, ("[data-task-id=t-2]", None), press_enter, ("[role=dialog]", None), "Escape"),
    ("shortcut", on_shortcuts, ("[data-testid=shortcuts-page]", "Edit"), press_enter,
     ("[data-testid=shortcut-dialog]", "Cancel"), "Escape"),
    ("More menu", on_board, ("header", "More"), press_enter, ("[role=menu]", "Metrics"), "Escape"),
    ("find bar", on_board, ("header", "Sessions"), press_find, ("[data-testid=find-bar]", "Search text"), "Escape"),
]


@pytest.mark.parametrize("name, setup, opener, open_it, first, close_key", DIALOGS, ids=[d[0] for d in DIALOGS])
def test_focus_starts_inside_and_returns_to_the_opener(app, name, setup, opener, open_it, first, close_key):
    setup(app)
    if name == "tool arguments":
        # the approved to-do's button for its tool's arguments, whatever it reads now
        label = script(app, "return [...document.querySelectorAll('[data-task-id=t-2] button')]"
                            ".map((b) => b.textContent.trim()).find((t) => t.endsWith('args')) ?? null")
        assert label, "no arguments button on the approved to-do"
        opener = (opener[0], label)
    focus(app, *opener, mark=True)
    open_it(app)
    if first == ("[data-testid=consent-confirm]", None):
        wait_until(lambda: script(app, "return document.activeElement === document.querySelector(arguments[0])",
                                  first[0]), timeout=10, what="focus on the consent box")
    elif first[1] is None:
        # the dialog's first field
        wait_until(lambda: script(app, "const d = document.querySelector(arguments[0]);"
                                       " return !!d && d.contains(document.activeElement)"
                                       " && /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement.tagName);",
                                  first[0]), timeout=10, what=f"focus in the {name} dialog's first field")
    else:
        wait_focused(app, *first, what=f"{first[1]!r} in the {name} dialog")
    app.driver.press(close_key)
    wait_until(lambda: not dialog_open(app) and not script(app, "return !!document.querySelector(arguments[0])",
                                                           first[0]), timeout=10,
               what=f"the {name} dialog to close")
    wait_focused(app, *opener, what=f"the {name} dialog's opener {opener[1]!r}", opener=True)


def measure_at_the_smallest_size(app, scope: str, what: str) -> None:
    outside = script(app, _OUTSIDE, scope)
    assert outside == [], f"{what}: controls outside the window: {outside}"


@pytest.fixture
def small_window(app):
    app.driver.set_window_rect(width=820, height=520)
    wait_until(lambda: script(app, "return innerWidth;") <= 820, timeout=5, what="the small window")
    yield
    app.driver.set_window_rect(width=1100, height=720)
    app.standin.clear_rules()


def test_a_person_named_with_3000_characters_leaves_every_control_in_reach(app, small_window):
    app.standin.call("POST", "/people/p-2/rename", {"name": LONG_NAME})
    try:
        on_people(app)
        wait_until(lambda: script(app, _FIND, "[data-testid=people-list]", f"Forget {LONG_NAME}"), timeout=10,
                   what="the long name")
        measure_at_the_smallest_size(app, "[data-testid=people-section]", "the People page")
        shown = script(app, "const el = document.querySelector('[data-person=p-2] [title]');"
                            " return [el.title.length, el.scrollWidth > el.clientWidth];")
        assert shown == [3000, True], shown
        app.axe_check(what="the People page with a very long name")

        # Merge mode: the rows become buttons, and Escape leaves it with focus back on Merge.
        merge = f"Merge {LONG_NAME} into another person"
        focus(app, "[data-testid=people-list]", merge)
        app.driver.press("Enter")
        wait_until(lambda: script(app, "return !!document.querySelector('[data-testid=merge-banner]')"), timeout=5,
                   what="merge mode")
        measure_at_the_smallest_size(app, "[data-testid=people-section]", "the People page in merge mode")
        assert script(app, "return document.querySelector('[data-person=p-2] button').disabled"), \
            "the person being merged can be picked as their own target"
        app.driver.press("Escape")
        wait_until(lambda: not script(app, "return !!document.querySelector('[data-testid=merge-banner]')"),
                   timeout=5, what="merge mode to end")
        wait_focused(app, "[data-testid=people-list]", merge, what="the Merge button")

        focus(app, "[data-testid=people-list]", f"Forget {LONG_NAME}")
        app.driver.press("Enter")
        wait_focused(app, "[role=dialog]", "Cancel", what="Cancel of the question")
        measure_at_the_smallest_size(app, "[role=dialog]", "the question to forget the person")
        app.driver.press("Escape")
        wait_until(lambda: not dialog_open(app), timeout=5, what="the question to close")
    finally:
        app.standin.call("POST", "/people/p-2/rename", {"name": "Jonas"})


def test_a_session_titled_with_3000_characters_leaves_every_control_in_reach(app, small_window):
    session_id = app.standin.call("GET", "/sessions")["sessions"][0]["id"]
    app.standin.call("POST", f"/sessions/{session_id}/label", {"label": LONG_TITLE})
    try:
        click_nav(app, "Sessions")
        row = f"[data-session-id='{session_id}']"
        wait_until(lambda: script(app, "return !!document.querySelector(arguments[0])", row), timeout=10,
                   what="the sessions list")
        wait_until(lambda: (script(app, "return document.querySelector(arguments[0] + ' .session-name')?.textContent",
                                   row) or "").startswith("Quarterly planning"), timeout=10, what="the session's title")
        measure_at_the_smallest_size(app, "main", "the Sessions screen")
        # The list's name ends in an ellipsis at rest, whole in its tooltip.
        name = script(app, "const el = document.querySelector(arguments[0] + ' .session-name');"
                           " return [getComputedStyle(el).textOverflow, el.scrollWidth > el.clientWidth,"
                           " el.parentElement.title.length];", row)
        assert name == ["ellipsis", True, len(LONG_TITLE.strip())], name
        app.axe_check(what="the Sessions screen with a very long title")
    finally:
        app.standin.call("POST", f"/sessions/{session_id}/label", {"label": ""})
        go_to_board(app)


def test_long_names_in_the_notes_and_metrics_panels_stay_in_their_rows(app, small_window):
    app.standin.add_rule({"method": "GET", "path": "/notes", "status": 200, "body": {"notes": [
        {"id": "n-long", "label": LONG_NAME, "text": LONG_NAME, "at": "10:02", "raw": False}]}})
    metrics = app.standin.call("GET", "/metrics")
    metrics["memory"]["ui"] = {"bytes": 120_000_000, "name": LONG_NAME}
    app.standin.add_rule({"method": "GET", "path": "/metrics", "status": 200, "body": metrics})
    click_nav(app, "Notes")
    wait_until(lambda: script(app, "return !!document.querySelector('[data-testid=note]')"), timeout=10,
               what="the long note")
    measure_at_the_smallest_size(app, "[data-testid=notes-panel]", "the notes panel")
    click_nav(app, "Metrics")
    wait_until(lambda: LONG_NAME[:50] in (script(app, "return document.querySelector('main aside')?.textContent")
                                         or ""), timeout=10, what="the long process name")
    measure_at_the_smallest_size(app, "main aside", "the activity panel")
    assert script(app, "const aside = document.querySelector('main aside');"
                       " return [...aside.querySelectorAll('dd')].every((dd) => dd.getBoundingClientRect().right"
                       " <= aside.getBoundingClientRect().right);"), "a figure pushed out of the activity panel"
    go_to_board(app)


def test_closing_the_player_bar_gives_focus_back_to_the_session_that_opened_it(app):
    click_nav(app, "Sessions")
    wait_until(lambda: script(app, "return !!document.querySelector('.session-select')"), timeout=10,
               what="the sessions list")
    session_id = app.standin.call("GET", "/sessions")["sessions"][0]["id"]
    opener = f"[data-session-id='{session_id}'] .session-select"
    script(app, "document.querySelectorAll('[data-e2e-opener]').forEach((e) => e.removeAttribute('data-e2e-opener'));"
                " const b = document.querySelector(arguments[0]); b.setAttribute('data-e2e-opener', ''); b.focus();",
           opener)
    app.driver.press("Enter")
    wait_until(lambda: script(app, "return !!document.querySelector('[data-testid=player-bar]')"), timeout=10,
               what="the player bar")
    focus(app, "[data-testid=player-bar]", "Stop and close the player")
    app.driver.press("Enter")
    wait_until(lambda: not script(app, "return !!document.querySelector('[data-testid=player-bar]')"), timeout=10,
               what="the player bar to close")
    wait_until(lambda: script(app, "return document.activeElement?.hasAttribute('data-e2e-opener')"), timeout=5,
               what=f"focus back on the session (it is on {script(app, _ACTIVE)})")
    go_to_board(app)
