"""The Recording & Storage, Voice Triggers, AI Prompts and Keyboard Shortcuts pages in the
real window, one shell for the module: storage settings saved, a trigger rule added, a
prompt edited, a new mute shortcut recorded in the dialog and pressed through the X
server to toggle mute during a stand-in recording, once per press even when held, a
shortcut saved on a page started afresh whose first read of the chords failed, keeping the
other two, and a box ticked on a page started afresh while its first read is slow, kept and
saved."""

from __future__ import annotations

import json
import time

import pytest

from support.frame import connection_state
from support.harness import wait_until
from support.x11 import xdotool
from tasks_support import click, present, set_value, start_board_shell, text_of
from support.standin import StandinClient

SETTINGS = "[data-testid=settings]"
DIALOG = "[data-testid=shortcut-dialog]"
CTRL, ALT = "\ue009", "\ue00a"
RECORDING = {"starting_ms": 200, "lines": [{"at_ms": 300, "speaker": "You", "text": "Shortcut check."}],
             "stop_ms": 200, "levels": {"input": 0.3, "system": 0.0}}


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    session, _recorder, bus = start_board_shell(binary, xvfb, tmp_path_factory.mktemp("settings-pages"))
    session.standin = StandinClient(session.data_dir)
    session.display = xvfb.display
    try:
        yield session
    finally:
        session.close()
        bus.stop()


def open_category(session, label: str, page: str) -> None:
    if not present(session, SETTINGS):
        session.driver.click(session.driver.find("header nav button[title='Settings']"))
    click(session, "nav[aria-label='Settings categories']", label)
    wait_until(lambda: present(session, page), timeout=10, what=f"the {label} page")


def close_settings(session) -> None:
    click(session, SETTINGS, "Done")
    wait_until(lambda: not present(session, SETTINGS), timeout=10, what="the settings closed")


def keys(session, *chord: str) -> None:
    """Presses the keys together through WebDriver's input actions, then releases them."""
    down = [{"type": "keyDown", "value": key} for key in chord]
    up = [{"type": "keyUp", "value": key} for key in reversed(chord)]
    session.driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    session.driver.command("DELETE", "/actions")


def test_storage_settings_are_saved_within_their_ranges(app):
    open_category(app, "Recording & Storage", "[data-testid=storage-page]")
    wait_until(lambda: text_of(app, "[data-testid=model-download]") in ("Download now", "Downloaded ✓"), timeout=10,
               what="the model's download state")
    app.axe_check(what="the Recording & Storage page")
    set_value(app, "[data-testid=storage-page] input[max='23']", 30)
    set_value(app, "[data-testid=save-transcripts]", False)
    saved = lambda: app.standin.call("GET", "/config/storage")  # noqa: E731
    wait_until(lambda: saved()["working_hours_start"] == 23 and saved()["save_transcripts"] is False, timeout=10,
               what="the storage settings saved")
    assert saved()["working_hours_end"] == 17


def test_a_trigger_rule_is_added(app):
    open_category(app, "Voice Triggers", "[data-testid=triggers-page]")
    wait_until(lambda: len(app.driver.find_all("[data-testid=trigger-rule]")) == 3, timeout=10, what="the rules")
    click(app, "[data-testid=triggers-page]", "+ Add trigger")
    wait_until(lambda: len(app.driver.find_all("[data-testid=trigger-rule]")) == 4, timeout=5, what="the new row")
    assert app.driver.execute_script(
        "return document.activeElement === document.querySelectorAll('[aria-label=Label]')[3]")
    set_value(app, "[data-testid=trigger-rule]:nth-of-type(4) input[aria-label=Label]", "Follow-up")
    set_value(app, "[data-testid=trigger-rule]:nth-of-type(4) input[aria-label='Trigger phrases']", "follow up, , ping me ")
    app.axe_check(what="the Voice Triggers page")
    rules = lambda: app.standin.call("GET", "/config/triggers")["rules"]  # noqa: E731
    # A save may store the new row before its label and phrases, and one more follows.
    wait_until(lambda: len(rules()) == 4 and rules()[3] | {"prompt_default": None} == {
        "label": "Follow-up", "category": None, "destination": "notes", "enabled": True,
        "phrases": ["follow up", "ping me"], "prompt": None, "prompt_default": None}, timeout=10, what="the rule saved")


def test_a_prompt_is_edited(app):
    open_category(app, "AI Prompts", "[data-testid=prompts-page]")
    box = "#prompt_session_summary"
    wait_until(lambda: present(app, box), timeout=10, what="the prompt list")
    set_value(app, box, "Write three bullet points.")
    wait_until(lambda: text_of(app, "[data-testid=prompt-session_summary] [data-testid=prompt-modified]") == "· modified",
               timeout=5, what="the modified mark")
    app.axe_check(what="the AI Prompts page")
    overrides = lambda: {p["id"]: p["override"] for p in app.standin.call("GET", "/config/prompts")["prompts"]}  # noqa: E731
    wait_until(lambda: overrides()["session_summary"] == "Write three bullet points.", timeout=10,
               what="the override saved")


def mute_requests(app) -> int:
    return len([r for r in app.standin.journal() if r["path"] == "/recording/mic_muted"])


def mute_text(app) -> str | None:
    return text_of(app, "[data-testid=mute-button]")


def test_a_recorded_mute_shortcut_toggles_mute_once_per_press(app):
    open_category(app, "Keyboard Shortcuts", "[data-testid=shortcuts-page]")
    mute_row = "[data-testid=shortcut-mute]"
    wait_until(lambda: text_of(app, f"{mute_row} [data-testid=shortcut-status]") == "active", timeout=10,
               what="the mute shortcut registered")
    app.axe_check(what="the Keyboard Shortcuts page")
    click(app, mute_row, "Edit")
    wait_until(lambda: present(app, DIALOG), timeout=5, what="the edit dialog")
    keys(app, CTRL, ALT, "k")
    wait_until(lambda: text_of(app, "[data-testid=shortcut-captured]") == "⌘/Ctrl+Alt+K", timeout=5,
               what="the captured chord")
    app.axe_check(DIALOG, what="the shortcut dialog")
    click(app, DIALOG, "Save")
    wait_until(lambda: not present(app, DIALOG), timeout=10, what="the dialog closed")
    wait_until(lambda: app.standin.call("GET", "/config/hotkeys")["hotkeys"]["mute"] == "CommandOrControl+Alt+K",
               timeout=10, what="the chord saved")
    # The old chord was active too: the row shows the new one once the page has the save's answer.
    wait_until(lambda: text_of(app, f"{mute_row} [data-testid=shortcut-chord]") == "⌘/Ctrl+Alt+K"
               and text_of(app, f"{mute_row} [data-testid=shortcut-status]") == "active", timeout=10,
               what="the new chord registered")
    close_settings(app)

    app.standin.call("POST", "/__standin/recording", RECORDING)
    app.driver.click(app.driver.find("[data-testid=record-button]"))
    wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('[data-testid=record-bar]')?.dataset.state") == "recording", timeout=15,
        what="the recording")
    wait_until(lambda: mute_text(app) == "Mute", timeout=5, what="the mute button")
    assert app.driver.execute_script(
        "return document.querySelector('[data-testid=mute-button]').title").endswith("(CommandOrControl+Alt+K)")

    xdotool(app.display, "key", "ctrl+alt+k")
    wait_until(lambda: mute_text(app) == "Muted", timeout=10, what="muted by the shortcut")
    # The button moves before its write reaches the backend.
    wait_until(lambda: mute_requests(app) >= 1, timeout=10, what="the mute written")
    assert mute_requests(app) == 1

    # Held: the key's repeats arrive as further presses without a release between them.
    xdotool(app.display, "keydown", "ctrl+alt+k")
    xdotool(app.display, "keydown", "k")
    xdotool(app.display, "keydown", "k")
    xdotool(app.display, "keyup", "ctrl+alt+k")
    wait_until(lambda: mute_text(app) == "Mute", timeout=10, what="unmuted by the held shortcut")
    xdotool(app.display, "key", "ctrl+alt+k")
    wait_until(lambda: mute_text(app) == "Muted", timeout=10, what="muted by the next press")
    wait_until(lambda: mute_requests(app) >= 3, timeout=10, what="the next press's mute written")
    assert mute_requests(app) == 3, "a held chord fired more than once"
    app.driver.click(app.driver.find("[data-testid=record-button]"))
    wait_until(lambda: app.driver.execute_script(
        "return document.querySelector('[data-testid=record-bar]')?.dataset.state") == "idle", timeout=15,
        what="the recording stopped")


def reload_page(session) -> None:
    """Starts the page afresh, as at the shell's start, and waits for the connected frame."""
    session.driver.execute_script("window.__beforeReload = true; location.reload();")
    wait_until(lambda: session.driver.execute_script(
        "return !window.__beforeReload && document.readyState === 'complete' && !!window.__TESSAVO__"),
        timeout=20, what="the page started afresh")
    wait_until(lambda: connection_state(session) == "connected", timeout=40, what="the connected frame")


def test_a_shortcut_saved_after_the_first_read_failed_keeps_the_other_two(app):
    stored = {"mute": "CommandOrControl+Alt+1", "summary": "CommandOrControl+Alt+2", "question": "CommandOrControl+Alt+3"}
    app.standin.call("PUT", "/config/hotkeys", {"hotkeys": stored})
    app.standin.add_rule({"method": "GET", "path": "/config/hotkeys", "status": 500, "body": "busy", "times": 1})
    reload_page(app)
    wait_until(lambda: not any(rule["path"] == "/config/hotkeys"
                                   for rule in app.standin.call("GET", "/__standin/rules")["rules"]),
               timeout=20, what="the first read of the chords refused")
    open_category(app, "Keyboard Shortcuts", "[data-testid=shortcuts-page]")
    question_row = "[data-testid=shortcut-question]"
    click(app, question_row, "Edit")
    wait_until(lambda: present(app, DIALOG), timeout=5, what="the edit dialog")
    keys(app, CTRL, ALT, "j")
    wait_until(lambda: text_of(app, "[data-testid=shortcut-captured]") == "⌘/Ctrl+Alt+J", timeout=5,
               what="the captured chord")
    click(app, DIALOG, "Save")
    held = lambda: app.standin.call("GET", "/config/hotkeys")["hotkeys"]  # noqa: E731
    wait_until(lambda: held()["question"] == "CommandOrControl+Alt+J", timeout=10, what="the chord saved")
    assert held() == stored | {"question": "CommandOrControl+Alt+J"}
    wait_until(lambda: text_of(app, f"{question_row} [data-testid=shortcut-chord]") == "⌘/Ctrl+Alt+J", timeout=10,
               what="the saved chord shown")
    assert text_of(app, "[data-testid=shortcut-mute] [data-testid=shortcut-chord]") == "⌘/Ctrl+Alt+1"
    close_settings(app)


CALENDAR_BOX = "Auto-start recording when a calendar meeting begins"
_MARK_BOX = """
const label = [...document.querySelectorAll('[data-testid=storage-page] label')]
  .find((l) => l.textContent.trim() === arguments[0]);
const box = label?.querySelector('input[type=checkbox]');
if (!box) return false;
box.setAttribute('data-e2e-box', '');
return true;
"""


def calendar_box_checked(session) -> bool | None:
    return session.driver.execute_script(
        "return document.querySelector('[data-e2e-box]')?.checked ?? null;")


def save_status(session) -> str | None:
    return text_of(session, "[data-testid=settings-save-status] span")


def test_a_box_ticked_while_the_first_storage_read_is_slow_is_kept_and_saved(app):
    # Left last: the page starts afresh, as at the shell's start, with a backend that
    # answers the first read of the storage settings late.
    delay_s = 6
    assert app.standin.call("GET", "/config/storage")["auto_record_calendar"] is False
    since = app.standin.last_seq()
    app.standin.add_rule({"method": "GET", "path": "/config/storage", "delay_ms": delay_s * 1000, "times": 1})
    reloaded_at = time.time()
    reload_page(app)
    open_category(app, "Recording & Storage", "[data-testid=storage-page]")
    wait_until(lambda: app.driver.execute_script(_MARK_BOX, CALENDAR_BOX), timeout=10, what="the calendar box")
    app.driver.click(app.driver.find("[data-e2e-box]"))
    ticked_at = time.time()
    assert calendar_box_checked(app) is True

    def saved() -> bool:
        status = save_status(app)
        if status == "Saved ✓":
            # Said only once the backend holds what the page shows.
            assert app.standin.call("GET", "/config/storage")["auto_record_calendar"] is True
        return status == "Saved ✓"

    wait_until(saved, timeout=delay_s + 20, what="the settings saved")
    assert calendar_box_checked(app) is True
    requests = app.standin.journal(since)
    # The slow read was the new page's first, and it answered after the box was ticked.
    read = next(r for r in requests if (r["method"], r["path"]) == ("GET", "/config/storage"))
    assert reloaded_at < read["time"] and ticked_at < read["time"] + delay_s
    puts = [json.loads(r["body"]) for r in requests if (r["method"], r["path"]) == ("PUT", "/config/storage")]
    assert [put["auto_record_calendar"] for put in puts] == [True]
