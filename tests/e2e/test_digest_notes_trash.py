"""The digest, the captured-notes panel, the trash and the activity panel in the real
window against the stand-in backend. One shell serves the whole module; each test leaves
the page on the board."""

from __future__ import annotations

import json
import urllib.request
from pathlib import Path

import pytest

from support.harness import DbusSession, ScratchHome, shell_environment, start_shell, wait_until

REPO = Path(__file__).resolve().parents[2]
SCREENSHOTS = REPO / "docs" / "screenshots"
SIZES = {"wide": (1100, 720), "small": (820, 520)}


class Standin:
    """The stand-in backend's data and control paths, with the token of its runtime file."""

    def __init__(self, data_dir: Path):
        path = Path(data_dir) / "backend-runtime.json"
        self.info = wait_until(lambda: path.exists() and json.loads(path.read_text()), timeout=30,
                               what="backend-runtime.json")
        self.base = f"http://{self.info['host']}:{self.info['port']}"

    def call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method, headers={
            "Authorization": "Bearer " + self.info["token"], "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def requested(self, since: int = 0) -> list[str]:
        return [f"{r['method']} {r['path']}" for r in self.call("GET", f"/__standin/journal?since={since}")["requests"]]

    def last_seq(self) -> int:
        requests = self.call("GET", "/__standin/journal")["requests"]
        return requests[-1]["seq"] if requests else 0


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    root = tmp_path_factory.mktemp("digest-notes-trash")
    bus = DbusSession()
    scratch = ScratchHome(root / "user")
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch, xvfb.display,
                          root / "webdriver.log")
    try:
        session.wait_page_ready()
        session.standin = Standin(session.data_dir)
        wait_until(lambda: script(session, "return document.querySelector('[data-connection]')?.dataset.connection")
                   == "connected", timeout=40, what="connected")
        yield session
    finally:
        session.close()
        bus.stop()


@pytest.fixture(autouse=True)
def back_to_board(app):
    yield
    script(app, "document.querySelectorAll('[role=dialog]').forEach(() => document.dispatchEvent("
                "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})));")
    if panel(app) != "none":
        click_nav(app, "Board")
        wait_until(lambda: panel(app) == "none", timeout=5, what="the board")


def script(session, code: str, *args):
    return session.driver.execute_script(code, *args)


def panel(session) -> str:
    return script(session, "return document.querySelector('[data-panel]')?.dataset.panel")


def texts(session, css: str) -> list[str]:
    return script(session, "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css)


def click_button(session, label: str, within: str = "body") -> None:
    """A real click on the button inside `within` whose text (or accessible label) is `label`."""
    def find():
        for element in session.driver.find_all(f"{within} button, {within} [role=menuitem]"):
            name = session.driver.command("GET", f"/element/{element}/attribute/aria-label")
            if (name or session.driver.text(element).strip()) == label:
                return element
        return None
    session.driver.click(wait_until(find, timeout=10, what=f"a {label!r} button in {within}"))


def click_nav(session, label: str) -> None:
    if label in ("Metrics", "Trash"):
        click_button(session, "More", "header")
        click_button(session, label, "[role=menu]")
    else:
        click_button(session, label, "header")


def type_into(session, css: str, text: str) -> None:
    script(session, "const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1];"
                    "el.dispatchEvent(new Event('input', {bubbles: true}));", css, text)


def dialog(session) -> dict | None:
    return script(session, "const d = document.querySelector('[role=dialog]');"
                           "return d && {title: d.querySelector('h1, h2, h3, [data-dialog-title]')?.textContent.trim(),"
                           "text: d.textContent};")


def screenshot(session, name: str, size: str) -> Path:
    """The page at one of the two window sizes, into docs/screenshots/."""
    width, height = SIZES[size]
    session.driver.set_window_rect(width=width, height=height)
    wait_until(lambda: script(session, "return window.innerWidth") == width, timeout=5, what=f"width {width}")
    session.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
    target = SCREENSHOTS / f"{name}-{width}x{height}.png"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(session.driver.screenshot())
    return target


def test_digest_filters_briefing_and_question(app):
    standin = app.standin
    click_nav(app, "Digest")
    wait_until(lambda: len(texts(app, "[data-testid=digest-feed] li[data-capability]")) >= 5, timeout=10,
               what="the feed")
    app.axe_check(what="the digest with its feed")

    since = standin.last_seq()
    click_button(app, "Email", "[data-testid=digest]")
    wait_until(lambda: set(script(app, "return [...document.querySelectorAll('[data-capability]')]"
                                       ".map((e) => e.dataset.capability)")) == {"email"}, timeout=10,
               what="only mail items")
    click_button(app, "All", "[data-testid=digest]")
    wait_until(lambda: "GET /integrations/items?limit=100" in standin.requested(since), timeout=10, what="the full feed")
    assert standin.requested(since)[:2] == ["GET /integrations/items?limit=100&capability=email",
                                            "GET /integrations/items?limit=100"]

    click_button(app, "Yesterday", "[data-testid=briefing]")
    wait_until(lambda: "across 1 item" in script(app, "return document.querySelector('[data-testid=briefing]')"
                                                      ".textContent"), timeout=20, what="the briefing")
    assert "Briefing: yesterday" in texts(app, "[data-testid=briefing] .markdown h2")
    for size in SIZES:
        screenshot(app, "digest", size)
    history = texts(app, "[data-testid=briefing] li > button")
    assert len(history) == 2 and all(row.startswith("▸") for row in history)
    click_button(app, history[1], "[data-testid=briefing] li")
    wait_until(lambda: texts(app, "[data-testid=briefing] li .markdown"), timeout=5, what="the saved briefing")
    assert texts(app, "[data-testid=briefing] li > button")[1].startswith("▾")

    type_into(app, "[data-testid=digest] form input", "What needs a reply?")
    click_button(app, "Ask", "[data-testid=digest] form")
    wait_until(lambda: "need a reply" in " ".join(texts(app, "[data-testid=digest] section .markdown")), timeout=20,
               what="the answer")
    sent = [json.loads(r["body"]) for r in standin.call("GET", f"/__standin/journal?since={since}")["requests"]
            if r["path"] == "/integrations/ask"]
    assert sent == [{"question": "What needs a reply?", "period": "yesterday"}]
    app.axe_check(what="the digest with a briefing and an answer")


def test_notes_appear_while_recording_and_clear_all_asks_first(app):
    standin = app.standin
    click_nav(app, "Notes")
    wait_until(lambda: len(texts(app, "[data-testid=note]")) == 2, timeout=10, what="the seeded notes")
    standin.call("POST", "/__standin/notes", {"text": "Parking lot: revisit the pricing tiers", "label": "Parking lot"})
    wait_until(lambda: len(texts(app, "[data-testid=note]")) == 3, timeout=10, what="the captured note")
    assert texts(app, "[data-testid=note] p")[0] == "Parking lot: revisit the pricing tiers"
    app.axe_check(what="the notes panel")
    for size in SIZES:
        screenshot(app, "notes-panel", size)

    click_button(app, "Clear all", "[data-testid=notes-panel]")
    wait_until(lambda: dialog(app), timeout=5, what="the confirmation")
    assert dialog(app)["title"] == "Clear all 3 notes?"
    app.axe_check("[role=dialog]", what="the clear-all confirmation")
    click_button(app, "Cancel", "[role=dialog]")
    wait_until(lambda: dialog(app) is None, timeout=5, what="the dialog to close")
    assert len(standin.call("GET", "/notes")["notes"]) == 3

    click_button(app, "Clear all", "[data-testid=notes-panel]")
    click_button(app, "Clear all", "[role=dialog]")
    wait_until(lambda: "No notes captured yet" in script(app, "return document.querySelector("
                                                              "'[data-testid=notes-panel]').textContent"),
               timeout=10, what="the empty panel")
    assert standin.call("GET", "/notes")["notes"] == []
    app.axe_check(what="the empty notes panel")


def test_restore_a_trashed_session(app):
    standin = app.standin
    click_nav(app, "Trash")
    wait_until(lambda: len(texts(app, "[data-testid=trashed-session]")) == 1, timeout=10, what="the trashed session")
    assert "Auto-removed after 30 days" in texts(app, "[data-testid=trash-sessions] span")
    app.axe_check(what="the trash")
    click_button(app, "Restore", "[data-testid=trashed-session]")
    wait_until(lambda: texts(app, "[data-testid=trashed-session]") == [], timeout=10, what="the restored session gone")
    assert "Nothing here. Deleted sessions land in the Trash and can be restored." in texts(app, "[data-testid=trash-sessions] p")
    assert standin.call("GET", "/sessions")["sessions"][0]["id"] == "20260220-110000"
    app.axe_check(what="the empty trash")
