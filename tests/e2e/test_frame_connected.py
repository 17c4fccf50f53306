"""The connected frame in the real window, one shell for the module: navigation and its
marks, the More menu, keyboard focus, large text at the minimum window size, the
accessibility gate, the idle page and the bearer token on every request."""

from __future__ import annotations

import pytest

from support.axe import AccessibilityViolations
from support.frame import header_fit, page_text, wait_connection
from support.harness import WebDriverError, wait_until
from support.paint import BlurredPaint, blurred_paint
from support.standin import StandinClient

MIN_SIZE = {"width": 820, "height": 520}
DEFAULT_SIZE = {"width": 1100, "height": 720}


@pytest.fixture(scope="module")
def frame(module_shell):
    wait_connection(module_shell, "connected", timeout=40)
    return module_shell


def nav_marks(session) -> dict[str, tuple[str | None, str | None]]:
    """Each header button's (aria-pressed, aria-current), by its name."""
    # Entries, not an object: WebDriver does not keep an object's member order.
    return dict(session.driver.execute_script(
        "return [...document.querySelectorAll('header nav button')].map((b) => ["
        "  b.getAttribute('aria-label') || b.textContent.trim(),"
        "  [b.getAttribute('aria-pressed'), b.getAttribute('aria-current')]]);"))


def press_nav(session, name: str) -> None:
    session.driver.click(session.driver.find(f"header nav button[title='{name}']"))


def click_when_ready(session, element: str) -> None:
    """Clicks once the element takes clicks (a closing menu holds the page's pointer
    events for a moment)."""
    def attempt() -> bool:
        try:
            session.driver.click(element)
            return True
        except WebDriverError as error:
            if "not interactable" not in str(error):
                raise
            return False

    wait_until(attempt, timeout=5, what="the element to take a click")


def main_label(session) -> str | None:
    return session.driver.execute_script("return document.querySelector('main').getAttribute('aria-label');")


def test_header_navigation_marks_the_current_panel(frame):
    assert page_text(frame, "header h1") == "Tessavo"
    marks = nav_marks(frame)
    assert list(marks) == ["Send feedback or report a bug", "Board", "Notes", "Digest", "Sessions", "More", "Settings"]
    assert marks["Board"] == ["true", "page"]
    assert page_text(frame, "[data-testid=connection-badge]") is None
    frame.axe_check(what="the connected frame")

    press_nav(frame, "Notes")
    marks = nav_marks(frame)
    assert (marks["Notes"], marks["Board"], main_label(frame)) == (["true", "page"], ["false", None], "Notes")
    press_nav(frame, "Notes")
    assert (nav_marks(frame)["Board"], main_label(frame)) == (["true", "page"], "Board")


def test_more_menu_opens_metrics_and_marks_it(frame):
    more = frame.driver.find("header button[aria-label=More]")
    frame.driver.click(more)
    wait_until(lambda: frame.driver.find_all("[role=menu]"), timeout=5, what="the More menu")
    assert page_text(frame, "[role=menu]") == "MetricsTrash"
    frame.axe_check(what="the open More menu")
    frame.driver.press("Escape")
    wait_until(lambda: not frame.driver.find_all("[role=menu]"), timeout=5, what="the More menu to close")

    click_when_ready(frame, more)
    items = wait_until(lambda: frame.driver.find_all("[role=menuitem]"), timeout=5, what="the menu's items")
    frame.driver.click(items[0])
    wait_until(lambda: main_label(frame) == "Metrics", timeout=5, what="the Metrics panel")
    click_when_ready(frame, more)
    wait_until(lambda: frame.driver.find_all("[role=menuitem]"), timeout=5, what="the menu's items")
    current = frame.driver.execute_script(
        "return [...document.querySelectorAll('[role=menuitem]')].map((i) => i.getAttribute('aria-current'));")
    assert current == ["page", None]
    frame.driver.press("Escape")
    wait_until(lambda: not frame.driver.find_all("[role=menu]"), timeout=5, what="the More menu to close")
    click_when_ready(frame, frame.driver.find("header nav button[title=Board]"))
    assert main_label(frame) == "Board"


def open_panel(session, name: str) -> None:
    if name in ("Metrics", "Trash"):
        click_when_ready(session, session.driver.find("header button[aria-label=More]"))
        items = wait_until(lambda: session.driver.find_all("[role=menuitem]"), timeout=5, what="the menu's items")
        click_when_ready(session, next(i for i in items if session.driver.text(i).strip() == name))
    else:
        click_when_ready(session, session.driver.find(f"header nav button[title='{name}']"))
    wait_until(lambda: main_label(session) == name, timeout=5, what=f"the {name} panel")


@pytest.mark.parametrize("name", ["Notes", "Digest", "Sessions", "Metrics", "Trash", "Settings"])
def test_every_panel_passes_the_accessibility_gate_as_it_opens(frame, name):
    # Each screen checks its own states in its own tests; this is the floor for all.
    open_panel(frame, name)
    try:
        frame.axe_check(what=f"the {name} panel as it opens")
    finally:
        click_when_ready(frame, frame.driver.find("header nav button[title=Board]"))
        wait_until(lambda: main_label(frame) == "Board", timeout=5, what="the board")


# Tab from the page's start through every enabled header control; for each, what the
# focused element is and how its focus is drawn.
TAB_STOP = """
const el = document.activeElement;
const style = getComputedStyle(el);
return { name: el.getAttribute('aria-label') || el.textContent.trim(), visible: el.matches(':focus-visible'),
         outline: [style.outlineStyle, style.outlineWidth], colour: style.outlineColor };
"""


def test_every_header_control_shows_the_focus_ring(frame):
    controls = frame.driver.execute_script(
        "return [...document.querySelectorAll('header button:not([disabled])')]"
        ".map((b) => b.getAttribute('aria-label') || b.textContent.trim());")
    frame.driver.execute_script("document.activeElement?.blur(); window.getSelection().removeAllRanges();")
    stops = []
    for _ in controls:
        frame.driver.press("Tab")
        stops.append(frame.driver.execute_script(TAB_STOP))
    assert [stop["name"] for stop in stops] == controls
    for stop in stops:
        assert stop["visible"] and stop["outline"] == ["solid", "2px"], stop
    assert len({stop["colour"] for stop in stops}) == 1
    frame.driver.execute_script("document.activeElement?.blur();")


@pytest.mark.parametrize("case", [
    {"size": DEFAULT_SIZE, "text": "", "labels": True},
    {"size": MIN_SIZE, "text": "", "labels": True},
    {"size": MIN_SIZE, "text": "200%", "labels": False},
], ids=lambda case: f"{case['size']['width']}x{case['size']['height']} text {case['text'] or '100%'}")
def test_header_fits_without_clipping_or_sideways_scroll(frame, case):
    try:
        fit = header_fit(frame, case["size"]["width"], case["size"]["height"], case["text"])
        assert fit["clipped"] == []
        assert fit["header"][0] <= fit["header"][1] and fit["page"][0] <= fit["page"][1], fit
        # Board, Notes, Digest and Sessions keep their labels while they fit; with large
        # text they become icons (the names stay for assistive technology).
        assert fit["labelsShown"] == [case["labels"]] * 4
    finally:
        frame.driver.set_window_rect(**DEFAULT_SIZE)


def test_idle_frame_settles_with_no_animation(frame):
    # Once nothing is loading, nothing moves: no activity bar segment, no spinner.
    wait_until(lambda: frame.driver.execute_script(
        "return document.querySelector('[role=progressbar]').getAttribute('data-visible') === 'false'"
        " && document.getAnimations().length === 0;"), timeout=15, what="an idle page with no animation")


def test_accessibility_gate_names_each_serious_violation(frame):
    frame.driver.execute_script(
        "const b = document.createElement('button'); b.id = 'nameless'; document.querySelector('main').append(b);")
    try:
        with pytest.raises(AccessibilityViolations) as failure:
            frame.axe_check(what="a page with a nameless button")
    finally:
        frame.driver.execute_script("document.getElementById('nameless').remove();")
    message = str(failure.value)
    assert "in a page with a nameless button" in message
    assert "button-name (critical)" in message and "#nameless" in message
    assert [v["id"] for v in failure.value.violations] == ["button-name"]
    # A clean region passes and reports its lesser findings, here none.
    assert frame.axe_check("header") == []


PAINT_CASES = [
    # (the probe's style, whether the gate must find a blur)
    ("box-shadow: 0 1px 3px 0 rgb(0 0 0 / 0.1)", True),
    ("box-shadow: 0 0 0 1px rgb(15 23 42 / 0.05), 0 2px 0 0 rgb(15 23 42 / 0.08)", False),
    ("box-shadow: inset 0 0 0 1px red", False),
    # A blurred shadow after a crisp one.
    ("box-shadow: 0 0 0 1px rgba(1, 2, 3, 0.5), 2px 2px 4px rgba(1, 2, 3, 0.5)", True),
    ("text-shadow: 1px 1px 2px black", True),
    ("text-shadow: 0 1px 0 white", False),
    ("filter: blur(2px)", True),
    ("filter: drop-shadow(0 1px 2px red)", True),
    ("filter: grayscale(1)", False),
]


@pytest.mark.parametrize("style, blurred", PAINT_CASES, ids=[style for style, _ in PAINT_CASES])
def test_paint_gate_finds_each_blur(frame, style, blurred):
    frame.driver.execute_script(
        "const probe = document.createElement('div'); probe.id = 'paint-probe'; probe.textContent = 'probe';"
        "probe.style.cssText = arguments[0]; document.querySelector('main').append(probe);", style)
    try:
        found = blurred_paint(frame.driver, "#paint-probe")
        if blurred:
            with pytest.raises(BlurredPaint, match="div#paint-probe: "):
                frame.axe_check("#paint-probe", what="a probe")
    finally:
        frame.driver.execute_script("document.getElementById('paint-probe').remove();")
    assert bool(found) == blurred, found


def test_every_request_carries_the_runtime_files_token(frame):
    standin = StandinClient(frame.data_dir)
    requests = standin.journal()
    assert any(r["method"] == "GET" and r["path"] == "/health" for r in requests)
    tokens = {r["headers"].get("Authorization") for r in requests}
    assert tokens == {"Bearer " + standin.info["token"]}
