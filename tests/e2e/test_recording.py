"""The recorder in the real window against the stand-in's scripted recorder: a live
recording from start to stop, consent, a refused microphone, a failed mute, find in page
and a quick note that reaches a desktop notification server. One shell for the module."""

from __future__ import annotations

import json
import urllib.request
from pathlib import Path

import pytest

from support.harness import (
    DbusSession,
    ScratchHome,
    shell_environment,
    start_shell,
    wait_until,
)
from support.notification_server import NotificationServer

LINES = [
    {"at_ms": 300, "speaker": "You", "text": "Let's review the pricing page first."},
    {"at_ms": 600, "speaker": "Priya", "text": "The pricing page copy is ready for review."},
    {"at_ms": 900, "speaker": "Jonas", "text": "I'll send the partner slides on Friday."},
]
SCRIPT = {"starting_ms": 200, "lines": LINES, "stop_ms": 200, "levels": {"input": 0.4, "system": 0.01},
          "transcript_path": "/home/user/Tessavo/transcripts/review.md", "extraction": "2 to-dos added"}


class Standin:
    """The stand-in backend's control paths, with the token of its runtime file."""

    def __init__(self, data_dir: Path):
        path = data_dir / "backend-runtime.json"
        self.info = wait_until(lambda: path.exists() and json.loads(path.read_text()), timeout=40,
                               what="backend-runtime.json")
        self.base = f"http://{self.info['host']}:{self.info['port']}"

    def call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method, headers={
            "Authorization": "Bearer " + self.info["token"], "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def journal(self) -> list[dict]:
        return self.call("GET", "/__standin/journal")["requests"]


class Page:
    def __init__(self, session):
        self.session = session
        self.driver = session.driver

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def text(self, css: str) -> str | None:
        return self.js("const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null;", css)

    def click(self, css: str) -> None:
        self.driver.click(self.driver.find(css))

    def click_button(self, label: str, within: str = "body") -> None:
        element = self.js(
            "return [...document.querySelectorAll(arguments[0] + ' button')].find((b) =>"
            " b.textContent.trim() === arguments[1] || b.getAttribute('aria-label') === arguments[1]) || null;",
            within, label)
        assert element, f"no button {label!r} in {within}"
        self.driver.click(next(iter(element.values())))

    def keys(self, *chord: str) -> None:
        """Presses the keys together through WebDriver's input actions, then releases them."""
        down = [{"type": "keyDown", "value": key} for key in chord]
        up = [{"type": "keyUp", "value": key} for key in reversed(chord)]
        self.driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        self.driver.command("DELETE", "/actions")

    def status_line(self) -> str | None:
        return self.text("[data-testid=recorder-status]")

    def transcript(self) -> list[str]:
        return self.js("return [...document.querySelectorAll('[data-testid=live-transcript] [data-seq]')]"
                       ".map((row) => row.textContent.replace(/\\s+/g, ' ').trim());")

    def recorder_state(self) -> str | None:
        return self.js("const bar = document.querySelector('[data-testid=record-bar]');"
                       " return bar ? bar.dataset.state : null;")


CTRL = "\ue009"
SHIFT = "\ue008"


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("recording")
    bus = DbusSession()
    server = NotificationServer(bus.address).start()
    scratch = ScratchHome(folder / "user")
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, folder / "webdriver.log")
    try:
        session.wait_page_ready(timeout=40)
        page = Page(session)
        wait_until(lambda: page.js("return document.querySelector('[data-testid=record-bar]') !== null"),
                   timeout=60, what="the record bar")
        yield page, Standin(session.data_dir), server
    finally:
        session.close()
        server.stop()
        bus.stop()


@pytest.fixture
def recorder(app):
    """The shared shell with the stand-in reset to the test script and the recorder idle."""
    page, standin, server = app
    standin.call("POST", "/__standin/reset")
    standin.call("POST", "/__standin/recording", SCRIPT)
    wait_until(lambda: page.recorder_state() == "idle", timeout=10, what="an idle recorder")
    wait_until(lambda: page.js("return !document.querySelector('[role=dialog]')"), timeout=10, what="no dialog")
    return page, standin, server


def start_recording(page) -> None:
    page.click("[data-testid=record-button]")
    wait_until(lambda: page.recorder_state() == "recording", timeout=15, what="recording")


def stop_recording(page) -> None:
    page.click("[data-testid=record-button]")
    wait_until(lambda: page.recorder_state() == "idle", timeout=15, what="the recording to stop")


def test_a_live_recording_streams_its_lines_and_stops_with_the_saved_note(recorder):
    page, standin, _ = recorder
    start_recording(page)
    wait_until(lambda: len(page.transcript()) == 3, timeout=15, what="three live lines")
    assert [row.split(" ", 1)[1] for row in page.transcript()] == [
        f"{line['speaker']} {line['text']}" for line in LINES]
    badge = " ".join(page.text("[data-testid=recording-badge]").split())
    assert "mic 0.40" in badge and "system 0.01" in badge
    page.session.axe_check(what="a live recording with its transcript")

    # The pictures of this state come from tools/screenshots; here only the gate at the minimum size.
    page.driver.set_window_rect(width=820, height=520)
    wait_until(lambda: page.js("return window.innerWidth") == 820, timeout=5, what="the minimum window size")
    page.session.axe_check(what="a live recording at the minimum window size")
    page.driver.set_window_rect(width=1100, height=720)

    stop_recording(page)
    wait_until(lambda: page.status_line() == "Transcript saved · 2 to-dos added", timeout=10,
               what="the saved note")
    paths = [entry["path"] for entry in standin.journal()]
    assert paths.index("/recording/stop") > paths.index("/recording/start")


def test_consent_cancel_leaves_capture_off_and_enable_can_stand(recorder):
    page, standin, _ = recorder
    switch = "[data-testid=record-others]"
    page.click(switch)
    wait_until(lambda: page.text("[data-testid=consent-dialog] [role=heading]") == "Recording other participants", timeout=10,
               what="the consent dialog")
    wait_until(lambda: page.js("return document.querySelector('[data-testid=consent-dialog]')"
                               ".contains(document.activeElement)"), timeout=5, what="the focus in the dialog")
    page.session.axe_check("[role=dialog]", what="the consent dialog")
    # The guidance it names ships with the app, and unfolds in the dialog by keyboard or pointer.
    page.click("[data-testid=consent-dialog] details > summary")
    page.click("[data-testid=consent-guidance] > summary")
    wait_until(lambda: "Who has to agree" in (page.text("[data-testid=consent-guidance]") or ""), timeout=5,
               what="the full guidance")
    page.session.axe_check("[role=dialog]", what="the consent dialog with its guidance")
    page.click_button("Cancel", "[data-testid=consent-dialog]")
    wait_until(lambda: page.js("return !document.querySelector('[role=dialog]')"
                               " && getComputedStyle(document.body).pointerEvents !== 'none'"),
               timeout=10, what="the dialog to close")
    assert page.js("return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch) == "false"

    page.click(switch)
    wait_until(lambda: page.text("[data-testid=consent-dialog] [role=heading]") is not None, timeout=10, what="the dialog again")
    assert page.js("return document.querySelector('[data-testid=consent-confirm]').checked") is False
    page.click("[data-testid=consent-confirm]")
    page.click("[data-testid=consent-dont-ask]")
    page.click_button("Enable", "[data-testid=consent-dialog]")
    wait_until(lambda: page.js("return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch)
               == "true", timeout=10, what="capture switched on")
    wait_until(lambda: standin.call("GET", "/config/consent") == {"others_dont_ask": True}, timeout=10,
               what="the standing consent saved")
    wait_until(lambda: page.js("return !document.querySelector('[role=dialog]')"
                               " && getComputedStyle(document.body).pointerEvents !== 'none'"),
               timeout=10, what="the dialog gone")
    page.click(switch)  # off again: the standing consent stays
    wait_until(lambda: page.js("return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch)
               == "false", timeout=10, what="capture switched off")


def test_a_refused_microphone_shows_the_permission_dialog_and_starts_nothing(recorder):
    page, standin, _ = recorder
    standin.call("POST", "/__standin/recording", dict(SCRIPT, mic_granted=False))
    page.click("[data-testid=record-button]")
    wait_until(lambda: page.text("[data-testid=permission-dialog] [role=heading]") == "Microphone permission needed",
               timeout=10, what="the permission dialog")
    page.click_button("Open System Settings", "[data-testid=permission-dialog]")
    wait_until(lambda: (page.text("[data-testid=permission-dialog] [role=alert]") or "").startswith(
        "Couldn't open System Settings: "), timeout=10, what="the note about the settings link")
    page.session.axe_check("[role=dialog]", what="the microphone permission dialog")
    page.keys("\ue00c")  # Escape
    wait_until(lambda: page.text("[data-testid=permission-dialog]") is None, timeout=10, what="the dialog to close")
    assert "/recording/start" not in [entry["path"] for entry in standin.journal()]
    assert page.recorder_state() == "idle"


def test_a_failed_mute_moves_the_button_back_with_the_reason(recorder):
    page, standin, _ = recorder
    start_recording(page)
    standin.call("POST", "/__standin/rules",
                 {"path": "/recording/mic_muted", "status": 500, "body": "device busy", "times": 1})
    page.click("[data-testid=mute-button]")
    wait_until(lambda: page.status_line() == "Could not mute: 500 device busy", timeout=10, what="the mute failure")
    assert page.text("[data-testid=mute-button]") == "Mute"
    assert page.js("return document.querySelector('[data-testid=mute-button]').getAttribute('aria-pressed')") == "false"
    stop_recording(page)


def test_find_in_page_finds_transcript_text_but_never_the_header(recorder):
    page, _, _ = recorder
    start_recording(page)
    wait_until(lambda: len(page.transcript()) == 3, timeout=15, what="the live lines")
    page.js("document.activeElement?.blur()")
    page.keys(CTRL, "f")
    wait_until(lambda: page.js("return document.activeElement?.getAttribute('aria-label') === 'Search text'"),
               timeout=10, what="the find field focused")
    field = page.driver.find("[aria-label='Search text']")
    page.driver.command("POST", f"/element/{field}/value", {"text": " PRICING page "})
    wait_until(lambda: page.text("[data-testid=find-count]") == "1/2", timeout=10, what="two matches")
    page.session.axe_check(what="the find bar with matches")
    assert page.js("return CSS.highlights ? CSS.highlights.get('find-match').size : 2") == 2
    page.keys("\ue007")  # Enter: the next match
    wait_until(lambda: page.text("[data-testid=find-count]") == "2/2", timeout=5, what="the second match")
    page.keys(SHIFT, "\ue007")
    wait_until(lambda: page.text("[data-testid=find-count]") == "1/2", timeout=5, what="back to the first")

    page.js("const field = document.querySelector('[aria-label=\"Search text\"]');"
            " field.value = 'Tessavo'; field.dispatchEvent(new Event('input', { bubbles: true }));")
    wait_until(lambda: page.text("[data-testid=find-count]") == "0/0", timeout=5, what="no match in the header")
    page.js("const field = document.querySelector('[aria-label=\"Search text\"]');"
            " field.value = 'pricing page'; field.dispatchEvent(new Event('input', { bubbles: true }));")
    wait_until(lambda: page.text("[data-testid=find-count]") == "1/2", timeout=5, what="the matches again")
    page.keys("\ue00c")
    wait_until(lambda: page.text("[data-testid=find-bar]") is None, timeout=5, what="the find bar closed")
    assert page.js("return CSS.highlights ? CSS.highlights.size : 0") == 0
    stop_recording(page)


# Copying the selection as the window would, with the page's own copy handlers.
COPY_SELECTION = """
const data = new DataTransfer();
const target = document.getSelection().anchorNode;
(target.nodeType === Node.ELEMENT_NODE ? target : target.parentElement)
  .dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
return data.getData('text/plain');
"""

BOX_STATE = """
const box = document.querySelector('[data-testid=live-transcript]');
return { lines: Number(box.dataset.lines), rows: box.querySelectorAll('[data-seq]').length,
         below: box.scrollHeight - box.scrollTop - box.clientHeight,
         last: [...box.querySelectorAll('[data-seq]')].at(-1)?.textContent ?? '' };
"""


def test_a_long_live_transcript_sticks_to_the_end_and_keeps_every_line_for_copy_and_find(recorder):
    page, standin, _ = recorder
    count = 400
    standin.call("POST", "/__standin/recording", {"starting_ms": 0, "lines": [], "stop_ms": 0,
                                                  "stream": {"count": count, "per_second": 400, "at_ms": 200}})
    start_recording(page)
    # The view ends at the last line, with only the rows near it in the page.
    state = wait_until(lambda: (lambda s: s["lines"] == count and f"{count}: " in s["last"] and s)(page.js(BOX_STATE)),
                       timeout=30, what="every streamed line, the last one in view")
    assert state["rows"] < count / 4 and state["below"] <= 24, state
    # Scrolled up, the box lets go of the end until "Jump to latest" takes it back.
    page.js("document.querySelector('[data-testid=live-transcript]').scrollTop = 0")
    wait_until(lambda: page.js("return !!document.querySelector('[title=\"Jump to latest\"]')"), timeout=5,
               what="the Jump to latest button")
    page.click("[title='Jump to latest']")
    wait_until(lambda: (lambda s: s["below"] <= 24 and f"{count}: " in s["last"])(page.js(BOX_STATE)), timeout=5,
               what="the view back at the end")

    page.js("document.querySelector('[data-testid=live-transcript]').focus()")
    page.keys(CTRL, "a")
    copied = page.js(COPY_SELECTION).split("\n")
    assert len(copied) == count and "1: " in copied[0] and f"{count}: " in copied[-1], copied[:2]

    # The find bar reaches the first line, far above the rows that were in the page.
    first = copied[0].split("1: ", 1)[1]
    page.js("document.activeElement?.blur(); document.getSelection().removeAllRanges()")
    page.keys(CTRL, "f")
    wait_until(lambda: page.js("return document.activeElement?.getAttribute('aria-label') === 'Search text'"),
               timeout=10, what="the find field focused")
    field = page.driver.find("[aria-label='Search text']")
    page.driver.command("POST", f"/element/{field}/value", {"text": "1: " + first})
    wait_until(lambda: (page.text("[data-testid=find-count]") or "0/0") != "0/0", timeout=10, what="a match")
    shown = page.js("""
const box = document.querySelector('[data-testid=live-transcript]').getBoundingClientRect();
const row = [...document.querySelectorAll('[data-testid=live-transcript] [data-seq]')]
  .find((r) => r.textContent.includes(arguments[0]));
if (!row) return null;
const r = row.getBoundingClientRect();
return r.bottom > box.top && r.top < box.bottom;""", "1: " + first)
    assert shown is True
    page.keys("\ue00c")
    wait_until(lambda: page.text("[data-testid=find-bar]") is None, timeout=5, what="the find bar closed")
    stop_recording(page)


def test_a_quick_note_reaches_the_desktop_notification_server(recorder):
    page, _, server = recorder
    start_recording(page)
    page.click_button("Asked?", "[data-testid=record-bar]")
    note = server.wait_for(lambda n: n.summary == "Asked of you", timeout=15)
    assert note.body == "Asked of you: Can you also send the slides to the partner team?"
    assert note.app_name == "Tessavo"
    assert page.status_line() == note.body
    # The page's own Notification object goes the same way.
    page.js("Notification.requestPermission().then(() => new Notification('Check', { body: 'from the page' }));")
    server.wait_for(lambda n: n.summary == "Check" and n.body == "from the page", timeout=10)
    stop_recording(page)


def test_notifications_fail_clearly_without_a_notification_server(launch_shell):
    session = launch_shell()
    assert session.invoke("notification.is_permission_granted") == {"ok": True, "value": False}
    assert session.invoke("notification.request_permission") == {"ok": True, "value": "denied"}
    reply = session.invoke("notification.notify", {"title": "Hello"}, timeout=15)
    assert reply == {"ok": False, "error": "no desktop notification server answers on the session bus"}
