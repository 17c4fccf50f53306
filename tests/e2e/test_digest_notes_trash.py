"""The digest, the captured-notes panel, the trash and the activity panel in the real
window against the stand-in backend. One shell serves the whole module; each test leaves
the page on the board."""

from __future__ import annotations

import json

import pytest

from support.frame import wait_connection
from support.harness import wait_until
from support.page import (button_enabled, click_button, click_nav, dialog, find_button, go_to_board, panel, script, text,
                          texts, type_into)
from support.standin import StandinClient

FEED_CARDS = "[data-testid=digest-feed] li[data-capability]"


@pytest.fixture(scope="module")
def app(module_shell):
    module_shell.standin = StandinClient(module_shell.data_dir)
    wait_connection(module_shell, "connected", timeout=40)
    return module_shell


def recorder_state(app) -> str | None:
    return script(app, "return document.querySelector('[data-testid=record-bar]')?.dataset.state ?? null")


@pytest.fixture(autouse=True)
def back_to_board(app):
    yield
    if dialog(app):
        app.driver.press("Escape")
        wait_until(lambda: dialog(app) is None, timeout=5, what="the dialog to close")
    go_to_board(app)


def test_digest_filters_briefing_and_question(app):
    standin = app.standin
    click_nav(app, "Digest")
    wait_until(lambda: len(texts(app, FEED_CARDS)) >= 5, timeout=10, what="the feed")
    app.axe_check(what="the digest with its feed")

    since = standin.last_seq()
    click_button(app, "Email", "[data-testid=digest]")
    wait_until(lambda: set(script(app, "return [...document.querySelectorAll(arguments[0])]"
                                       ".map((e) => e.dataset.capability)", FEED_CARDS)) == {"email"},
               timeout=10, what="only mail items")
    click_button(app, "All", "[data-testid=digest]")
    feed_reads = lambda: [r for r in standin.requested(since) if "/integrations/items" in r]  # noqa: E731
    wait_until(lambda: len(feed_reads()) >= 2, timeout=10, what="the full feed")
    assert feed_reads() == ["GET /integrations/items?limit=100&capability=email", "GET /integrations/items?limit=100"]

    click_button(app, "Yesterday", "[data-testid=briefing]")
    wait_until(lambda: "across 1 item" in text(app, "[data-testid=briefing]"), timeout=20, what="the briefing")
    # The text shows at once; its headings once the Markdown renderer, fetched on first use, is in.
    wait_until(lambda: "Briefing: yesterday" in texts(app, "[data-testid=briefing] .markdown h2"), timeout=10,
               what="the briefing's heading")

    # The saved briefings come in a read of their own.
    history = wait_until(lambda: (lambda rows: len(rows) == 2 and rows)(texts(app, "[data-testid=briefing] li > button")),
                         timeout=10, what="the two saved briefings")
    assert all(row.startswith("▸") for row in history)
    click_button(app, history[1], "[data-testid=briefing] li")
    wait_until(lambda: texts(app, "[data-testid=briefing] li .markdown"), timeout=5, what="the saved briefing")
    assert texts(app, "[data-testid=briefing] li > button")[1].startswith("▾")

    type_into(app, "[data-testid=digest] form input", "What needs a reply?")
    click_button(app, "Ask", "[data-testid=digest] form")
    wait_until(lambda: "need a reply" in " ".join(texts(app, "[data-testid=digest] section .markdown")), timeout=20,
               what="the answer")
    asked = [json.loads(r["body"]) for r in standin.journal(since) if r["path"] == "/integrations/ask"]
    assert asked == [{"question": "What needs a reply?", "period": "yesterday"}]
    app.axe_check(what="the digest with a briefing and an answer")


def test_notes_appear_while_recording_and_clear_all_asks_first(app):
    standin = app.standin
    # A voice trigger catches a note 1.5 s into the recording (voice triggers on).
    standin.call("PUT", "/config/triggers", {"enabled": True})
    standin.call("POST", "/__standin/recording", {"starting_ms": 200, "lines": [], "stop_ms": 200, "notes": [
        {"at_ms": 1500, "label": "Parking lot", "category": "parking", "text": "Parking lot: revisit the pricing tiers"}]})
    click_nav(app, "Notes")
    wait_until(lambda: len(texts(app, "[data-testid=note]")) == 2, timeout=10, what="the seeded notes")
    app.driver.click(app.driver.find("[data-testid=record-button]"))
    wait_until(lambda: recorder_state(app) == "recording", timeout=15, what="recording")
    wait_until(lambda: len(texts(app, "[data-testid=note]")) == 3, timeout=15, what="the captured note")
    assert texts(app, "[data-testid=note] p")[0] == "Parking lot: revisit the pricing tiers"
    assert recorder_state(app) == "recording"
    app.driver.click(app.driver.find("[data-testid=record-button]"))
    wait_until(lambda: recorder_state(app) == "idle", timeout=15, what="the recording to stop")
    standin.call("PUT", "/config/triggers", {"enabled": False})
    app.axe_check(what="the notes panel")

    click_button(app, "Clear all", "[data-testid=notes-panel]")
    wait_until(lambda: dialog(app), timeout=5, what="the confirmation")
    assert dialog(app)["title"] == "Clear all 3 notes?"
    app.axe_check("[role=dialog]", what="the clear-all confirmation")
    click_button(app, "Cancel", "[role=dialog]")
    wait_until(lambda: dialog(app) is None, timeout=5, what="the dialog to close")
    assert len(standin.call("GET", "/notes")["notes"]) == 3

    click_button(app, "Clear all", "[data-testid=notes-panel]")
    click_button(app, "Clear all", "[role=dialog]")
    wait_until(lambda: "No notes captured yet" in text(app, "[data-testid=notes-panel]"), timeout=10,
               what="the empty panel")
    assert standin.call("GET", "/notes")["notes"] == []
    app.axe_check(what="the empty notes panel")


def test_restore_a_trashed_session(app):
    standin = app.standin
    click_nav(app, "Trash")
    assert panel(app) == "trash"
    wait_until(lambda: len(texts(app, "[data-testid=trashed-session]")) == 1, timeout=10, what="the trashed session")
    assert "Auto-removed after 30 days" in texts(app, "[data-testid=trash-sessions] span")
    app.axe_check(what="the trash")
    click_button(app, "Restore", "[data-testid=trashed-session]")
    wait_until(lambda: texts(app, "[data-testid=trashed-session]") == [], timeout=10, what="the restored session gone")
    assert ("Nothing here. Deleted sessions land in the Trash and can be restored."
            in texts(app, "[data-testid=trash-sessions] p"))
    assert standin.call("GET", "/sessions")["sessions"][0]["id"] == "20260220-110000"
    app.axe_check(what="the empty session trash")


def test_a_trash_restore_pressed_twice_shows_no_error(app):
    standin = app.standin
    hiring = "20260227-160000"
    standin.call("DELETE", f"/sessions/{hiring}")
    # The restore takes a while: a second press lands while it is on its way.
    standin.add_rule({"method": "POST", "path": f"/sessions/{hiring}/restore", "delay_ms": 3000, "times": 1})
    click_nav(app, "Trash")
    # Its row, known by the start it shows.
    row = "[data-testid=trashed-session][data-test-row=hiring]"
    mark_row = ("const shown = new Date(arguments[0]).toLocaleString();"
                "const row = [...document.querySelectorAll('[data-testid=trashed-session]')]"
                "  .find((r) => r.querySelector('p')?.textContent.trim() === shown);"
                "row?.setAttribute('data-test-row', 'hiring'); return !!row;")
    wait_until(lambda: script(app, mark_row, "2026-02-27T16:00:00Z"), timeout=10, what="the trashed session")
    since = standin.last_seq()
    restore = wait_until(lambda: find_button(app, "Restore", row), timeout=10, what="Restore")
    app.driver.click(restore)
    restores = lambda: [r for r in standin.requested(since) if r == f"POST /sessions/{hiring}/restore"]  # noqa: E731
    wait_until(restores, timeout=10, what="the restore on its way")
    assert not button_enabled(app, "Restore", row)
    app.axe_check(what="the trash with a restore on its way")
    app.driver.click(restore)
    wait_until(lambda: not script(app, f"return !!document.querySelector('{row}');"), timeout=20,
               what="the restored session gone")
    assert restores() == [f"POST /sessions/{hiring}/restore"]
    assert texts(app, "[data-testid=trash-sessions] [role=alert]") == []
    assert any(s["id"] == hiring for s in standin.call("GET", "/sessions")["sessions"])


def test_activity_shows_session_figures(app):
    standin = app.standin
    click_nav(app, "Metrics")
    wait_until(lambda: texts(app, "[data-testid=session-statistics] dd"), timeout=10, what="the figures")
    sessions = len(standin.call("GET", "/sessions")["sessions"])
    assert texts(app, "[data-testid=session-statistics] dd")[0] == str(sessions)
    assert "Backend" in texts(app, "[data-testid=activity-panel] dt")
    app.axe_check(what="the activity panel")
    click_button(app, "Close", "[data-testid=activity-panel]")
    wait_until(lambda: panel(app) == "none", timeout=5, what="the board")
