"""The Logs & Diagnostics page and the crash dialog in the real window, all in one run of
the shell: a crash report left by the previous run opens the dialog at start and "Not now"
acknowledges the report; the page's feed grows, filters and shows markup as text, and its
export falls back to the shell's bundle; killing the stand-in backend until its restart
budget is spent opens the dialog again, and "Export & email…" with the backend gone builds
the shell's bundle, reveals it and prepares the mail."""

from __future__ import annotations

import json
import os
import signal
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from support.harness import DbusSession, ScratchHome, shell_environment, start_shell, wait_until
from support.page_actions import click, click_button, wait_page_text
from support.url_recorder import UrlRecorder

DIALOG = "[data-testid=crash-dialog]"
BACKSPACE = "\ue003"
CONTROL = "\ue009"
PAGE = "[data-testid=diagnostics-page]"
FEEDBACK = "[data-testid=feedback-dialog]"
FEED_LINES = "[data-testid=log-feed] > div"
MARKUP_EVENT = '<img src=x onerror="window.__feedRan = true">'
PANIC_REPORT = {"app_version": "3.0.3", "arch": "x86_64", "kind": "panic", "os": "linux",
                "ts": "2026-03-01T10:15:00.123Z",
                "detail": {"backtrace": "", "location": "src/app/run.cpp:1:1", "message": "boom"}}


class App:
    def __init__(self, session, scratch: ScratchHome, recorder: UrlRecorder):
        self.session = session
        self.scratch = scratch
        self.recorder = recorder
        self.tokens: list[str] = []

    def runtime(self) -> dict | None:
        try:
            return json.loads((self.scratch.data_dir / "backend-runtime.json").read_text())
        except (OSError, ValueError):
            return None

    def standin(self, method: str, path: str) -> dict:
        info = wait_until(self.runtime, timeout=30, what="backend-runtime.json")
        request = urllib.request.Request(f"http://{info['host']}:{info['port']}{path}", method=method,
                                         headers={"Authorization": "Bearer " + info["token"]})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def standin_post(self, path: str, body) -> dict:
        info = wait_until(self.runtime, timeout=30, what="backend-runtime.json")
        request = urllib.request.Request(f"http://{info['host']}:{info['port']}{path}", method="POST",
                                         data=json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + info["token"],
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def wait_for_mail(self, subject: str) -> tuple[str, str, str]:
        """The subject, body and whole link of the first mail link opened with `subject`."""
        def find():
            for opened in self.recorder.opened():
                if opened.startswith("mailto:"):
                    fields = urllib.parse.parse_qs(opened.partition("?")[2])
                    if fields.get("subject") == [subject]:
                        return fields["subject"][0], fields["body"][0], opened
            return None

        return wait_until(find, timeout=15, what=f"a mail {subject!r}")

    def feed_lines(self) -> list[str]:
        return self.session.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map((line) => line.innerText);", FEED_LINES)

    def choose(self, label: str, option: str) -> None:
        """Picks `option` (its text) in the page's select named `label`."""
        for element in self.session.driver.find_all(f"{PAGE} select[aria-label={label}] option"):
            if self.session.driver.text(element).strip() == option:
                self.session.driver.click(element)
                return
        raise AssertionError(f"no option {option!r} in {label}")

    def dialog_open(self) -> bool:
        return bool(self.session.driver.execute_script(
            "return !!document.querySelector(arguments[0]);", DIALOG))


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("crash-dialog")
    scratch = ScratchHome(folder / "user")
    scratch.crash_dir.mkdir(parents=True)
    (scratch.crash_dir / "crash-20260301-101500123.json").write_text(json.dumps(PANIC_REPORT))
    (scratch.home / "Downloads").mkdir()
    recorder = UrlRecorder(folder / "url-recorder")
    recorder.install(data_home=scratch.root / "data", config_home=scratch.root / "config")
    bus = DbusSession()
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, folder / "webdriver.log")
    try:
        session.wait_page_ready()
        yield App(session, scratch, recorder)
    finally:
        session.close()
        bus.stop()


def test_a_crash_of_the_previous_run_opens_the_dialog_at_start(app):
    text = wait_page_text(app.session, DIALOG, lambda t: "Something went wrong" in t, timeout=40)
    assert "The app hit an internal error and crashed." in text
    assert app.scratch.crash_reports() != []
    app.session.axe_check(what="the crash dialog after a panic")


def test_not_now_acknowledges_and_asks_for_detailed_logging(app):
    click_button(app.session, DIALOG, "Not now")
    wait_until(lambda: not app.dialog_open(), what="the dialog to close")
    wait_until(lambda: app.scratch.crash_reports() == [], what="the report acknowledged")
    assert [p.name for p in app.scratch.crash_dir.glob("*.ack")] == ["crash-20260301-101500123.json.ack"]
    # Asked for as the dialog closes, without waiting: it may reach the backend after the
    # acknowledgement.
    verbose = wait_until(lambda: [r for r in app.standin("GET", "/__standin/journal")["requests"]
                                  if r["path"] == "/diagnostics/verbose-session"], timeout=10,
                         what="detailed logging asked for")
    assert [(r["method"], json.loads(r["body"])) for r in verbose] == [("POST", {"enabled": True})]


def test_the_page_shows_a_feed_that_grows(app):
    session = app.session
    session.driver.click(session.driver.find("header nav button[title='Settings']"))
    click_button(session, "[data-testid=settings] nav", "Logs & Diagnostics")
    wait_page_text(session, PAGE, lambda t: "Recent events" in t)
    first = wait_until(lambda: len(app.feed_lines()) >= 2 and app.feed_lines(), timeout=20, what="feed lines")
    wait_until(lambda: len(app.feed_lines()) > len(first), timeout=15, what="the feed to grow")
    session.axe_check(what="the diagnostics page")


def test_the_events_take_keyboard_focus_and_ctrl_a_selects_only_them(app):
    session = app.session
    session.driver.click(session.driver.find(f"{PAGE} input[type=search]"))
    session.driver.press("Tab", "Tab")
    focused = session.driver.execute_script(
        "const el = document.activeElement;"
        "return [el.getAttribute('aria-label'), el.matches(':focus-visible'), getComputedStyle(el).boxShadow];")
    assert focused[:2] == ["Recent events log", True]
    assert focused[2] != "none"  # the focus ring
    session.driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": CONTROL}, {"type": "keyDown", "value": "a"},
        {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": CONTROL}]}]})
    session.driver.command("DELETE", "/actions")
    selected = session.driver.execute_script("return document.getSelection().toString();")
    assert "app_paths_resolved" in selected and "Recent events" not in selected


def test_the_source_and_level_filters_narrow_the_feed(app):
    app.choose("Source", "Shell")
    lines = wait_until(lambda: (lambda got: got if got and all(" rust " in line for line in got) else None)(
        app.feed_lines()), timeout=10, what="the shell's lines only")
    assert any(" app_start" in line for line in lines)
    app.choose("Source", "All sources")
    app.choose("Level", "Errors")
    wait_until(lambda: (lambda got: got and all(" ERROR " in line for line in got))(app.feed_lines()),
               timeout=10, what="errors only")
    app.choose("Level", "All levels")


def test_a_logged_line_holding_markup_shows_as_text(app):
    app.standin_post("/diagnostics/log", {"entries": [
        {"event": MARKUP_EVENT, "level": "error", "fields": {"html": "<b>not bold</b>"}}]})
    session = app.session
    session.driver.click(session.driver.find(f"{PAGE} input[type=search]"))
    session.driver.press(*"onerror")
    lines = wait_until(lambda: (lambda got: got if len(got) == 1 else None)(app.feed_lines()), timeout=10,
                       what="the one matching line")
    assert lines[0].endswith(f' ERROR frontend {MARKUP_EVENT} {{"html":"<b>not bold</b>"}}')
    assert session.driver.execute_script(
        "return [document.querySelectorAll('[data-testid=log-feed] img, [data-testid=log-feed] b').length,"
        " window.__feedRan ?? null];") == [0, None]
    session.driver.press(*[BACKSPACE] * len("onerror"))
    wait_until(lambda: len(app.feed_lines()) > 1, timeout=10, what="the whole feed again")


def test_export_falls_back_to_the_shells_bundle_when_the_backends_fails(app):
    app.standin_post("/__standin/rules", {"path": "/diagnostics/export", "method": "POST", "status": 500,
                                          "body": "disk full", "times": 1})
    click_button(app.session, PAGE, "Export log bundle…")
    status = wait_page_text(app.session, "[data-testid=export-status]", lambda t: t.startswith("Saved to "),
                            timeout=30)
    bundle = Path(status[len("Saved to "):])
    assert bundle.parent == app.scratch.home / "Downloads"
    assert bundle.name.startswith("tessavo-logs-") and bundle.exists()
    app.recorder.wait_for(lambda seen: any(str(bundle.parent) in opened for opened in seen))


def test_report_a_bug_prepares_a_mail_with_a_fresh_bundle(app):
    session = app.session
    # The export before this one may still hold the page's pointer events for a moment.
    click(session, "header button[aria-label='Send feedback or report a bug']")
    wait_page_text(session, FEEDBACK, lambda t: "Report a bug" in t)
    session.driver.press("Escape")
    wait_until(lambda: not session.driver.find_all(FEEDBACK), timeout=10, what="Escape to close the dialog")

    click_button(session, PAGE, "Report a bug…")
    wait_page_text(session, FEEDBACK, lambda t: "Report a bug" in t)
    session.axe_check("[role=dialog]", what="the feedback dialog")
    session.driver.click(session.driver.find(f"{FEEDBACK} textarea"))
    session.driver.press(*"The feed froze")
    click_button(session, FEEDBACK, "Export logs & email…")
    wait_until(lambda: not session.driver.find_all(FEEDBACK), timeout=30, what="the dialog to close")
    subject, body, mail = app.wait_for_mail("[Tessavo] Bug report")
    note = "What happened / what I expected:\nThe feed froze\n\nPlease attach the log bundle that was just revealed:\n"
    assert body.startswith(note) and body.endswith("\n")
    bundle = Path(body[len(note):-1])
    assert bundle.parent == app.scratch.home / "Downloads" and bundle.name.startswith("tessavo-backend-logs-")
    assert bundle.exists()
    assert app.runtime()["token"] not in mail


def test_the_backend_dying_for_good_opens_the_dialog(app):
    # Three deaths are restarted within the budget; the fourth is final.
    for death in range(1, 5):
        info = wait_until(app.runtime, timeout=40, what="a running backend")
        app.tokens.append(info["token"])
        os.kill(info["pid"], signal.SIGKILL)
        wait_until(lambda: (app.runtime() or {}).get("pid") != info["pid"] or app.dialog_open(),
                   timeout=40, what="the backend restarted or given up")
        assert not app.dialog_open() or death == 4
    text = wait_page_text(app.session, DIALOG, lambda t: "Something went wrong" in t, timeout=30)
    assert "The app's background service stopped unexpectedly." in text
    app.session.axe_check(what="the crash dialog after the backend died")


def test_export_and_email_falls_back_to_the_shells_bundle(app):
    before = set((app.scratch.home / "Downloads").glob("tessavo-logs-*.zip"))
    click_button(app.session, DIALOG, "Export & email…")
    wait_until(lambda: not app.dialog_open(), timeout=30, what="the dialog to close")
    bundles = list(set((app.scratch.home / "Downloads").glob("tessavo-logs-*.zip")) - before)
    assert len(bundles) == 1, bundles
    _, body, mail = app.wait_for_mail("[Tessavo] Crash report")
    assert mail.startswith("mailto:support@tessavo.app?subject=")
    assert body.startswith("The app crashed (sidecar_died).\n\n")
    assert str(bundles[0]) in body
    assert len(app.tokens) == 4 and not any(token in mail for token in app.tokens)
    # The bundle is shown in its folder (no file manager here: the folder is opened).
    assert any(str(bundles[0].parent) in s for s in app.recorder.opened() if not s.startswith("mailto:"))
    # The report of this death is acknowledged too, so the next start does not offer it.
    wait_until(lambda: app.scratch.crash_reports() == [], what="the new report acknowledged")
