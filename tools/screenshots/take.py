#!/usr/bin/env python3
"""Retakes the screenshots in docs/screenshots/: the real window under Xvfb against the
stand-in backend, driven through WebDriver like the end-to-end tests.

    /usr/bin/python3 tools/screenshots/take.py [--binary build/tessavo] [--only NAME ...]

Each shot is one entry of SHOTS: a file name, the window's size, the stand-in's start-up
rules and what to do in the page before the picture is taken. Build first
(`scripts/build tessavo`).
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    ShellSession,
    Xvfb,
    place_standin_engine,
    shell_binary,
    shell_environment,
    start_shell,
    wait_until,
)
from support.page import click_button, click_nav, text, texts  # noqa: E402

OUT = REPO / "docs" / "screenshots"
HEALTH_FAILS = [{"path": "/health", "status": 503, "body": "starting"}]
PANIC_REPORT = {"app_version": "3.0.3", "arch": "x86_64", "kind": "panic", "os": "linux",
                "ts": "2026-03-01T10:15:00.123Z",
                "detail": {"backtrace": "", "location": "src/app/run.cpp:1:1", "message": "boom"}}


def connection(state: str, timeout: float = 60) -> Callable[[ShellSession], None]:
    def wait(session: ShellSession) -> None:
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelector('[data-connection]')?.getAttribute('data-connection');") == state,
            timeout=timeout, what=f"connection state {state}")

    return wait


def shown(css: str, text: str, timeout: float = 60) -> Callable[[ShellSession], None]:
    def wait(session: ShellSession) -> None:
        wait_until(lambda: text in (session.driver.execute_script(
            "return document.querySelector(arguments[0])?.innerText ?? '';", css)),
            timeout=timeout, what=f"{text!r} in {css}")

    return wait


def crash_report(scratch: ScratchHome) -> None:
    """The previous run ended in a panic."""
    scratch.crash_dir.mkdir(parents=True, exist_ok=True)
    (scratch.crash_dir / "crash-20260301-101500123.json").write_text(json.dumps(PANIC_REPORT))


def unreadable_settings(scratch: ScratchHome) -> None:
    """A settings file the stand-in cannot read: it never reports, and says why in backend.log."""
    scratch.data_dir.mkdir(parents=True, exist_ok=True)
    (scratch.data_dir / "config.json").write_text('{"llm": {"provider": "anthropic",}')


def sessions(select: str | None = None) -> Callable[[ShellSession], None]:
    """The Sessions screen, with the session `select` shown when given."""
    def prepare(session: ShellSession) -> None:
        connection("connected")(session)
        session.driver.execute_script(
            "[...document.querySelectorAll('header nav button')].find((b) => b.textContent.trim() === 'Sessions').click();")
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelectorAll('[data-session-id]').length;") >= 5, timeout=30, what="the sessions list")
        if select is None:
            return
        session.driver.execute_script(
            f"document.querySelector(\"[data-session-id='{select}'] .session-select\").click();")
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelectorAll('.transcript-line').length > 10"
            " && document.querySelectorAll('[data-testid=player-bar] audio').length > 0;"),
            timeout=30, what="the transcript and the player")

    return prepare


def standin(session: ShellSession, method: str, path: str, body=None):
    """One request to the stand-in backend, with the token of its runtime file."""
    info = json.loads((Path(session.data_dir) / "backend-runtime.json").read_text())
    request = urllib.request.Request(f"http://{info['host']}:{info['port']}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + info["token"],
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read() or b"null")


def click(session: ShellSession, name: str) -> None:
    """Clicks the button whose accessible name or text is `name`."""
    index = wait_until(lambda: session.driver.execute_script(
        "const i = [...document.querySelectorAll('button')].findIndex((b) =>"
        " (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[0]); return i < 0 ? null : i + 1;",
        name), timeout=20, what=f"the button {name!r}")
    session.driver.click(session.driver.find_all("button")[index - 1])


def wizard(step: str) -> Callable[[ShellSession], None]:
    def prepare(session: ShellSession) -> None:
        def shown(wanted: str) -> bool:
            return session.driver.execute_script(
                "return document.querySelector('[data-testid=onboarding-wizard]')?.dataset.step;") == wanted

        wait_until(lambda: shown("welcome"), timeout=60, what="the wizard")
        if step == "model":
            click(session, "Set up local AI")
            wait_until(lambda: shown("model") and session.driver.execute_script(
                "return document.querySelector('[aria-label=\"Model tag\"]').value;"), timeout=20,
                what="the model step")

    return prepare


def provider_page(session: ShellSession) -> None:
    connection("connected")(session)
    standin(session, "PUT", "/config/llm", {"provider": "openai", "model": "gpt-4o-mini", "api_key_env": "OPENAI_API_KEY",
                                            "managed_local": False, "base_url": None})
    standin(session, "PUT", "/config/llm/key", {"provider": "openai", "api_key": "sk-screenshot"})
    session.driver.click(session.driver.find("header nav button[title=Settings]"))
    wait_until(lambda: session.driver.execute_script(
        "return document.querySelectorAll('#llm-model option').length > 2;"), timeout=20, what="the model list")
    click(session, "Test connection")
    wait_until(lambda: session.driver.execute_script(
        "return document.querySelector('[data-testid=llm-test-result]')?.textContent.includes('OK');"),
        timeout=20, what="the test's result")


# A fresh installation, with the stand-in engine where the shell finds it.
FIRST_RUN = [{"method": "GET", "path": "/config/onboarding", "status": 200, "body": {"completed": False}}]


def click_text(css: str, text: str) -> Callable[[ShellSession], None]:
    """Clicks the button inside `css` that reads `text`, once there is one."""
    def click(session: ShellSession) -> None:
        wait_until(lambda: session.driver.execute_script(
            "const b = [...document.querySelectorAll(arguments[0] + ' button')]"
            "  .find((b) => b.textContent.trim() === arguments[1] && !b.disabled);"
            "if (b) b.click(); return !!b;", css, text), timeout=60, what=f"a button {text!r} in {css}")

    return click


def steps(*actions: Callable[[ShellSession], None]) -> Callable[[ShellSession], None]:
    def run(session: ShellSession) -> None:
        for action in actions:
            action(session)

    return run


@dataclass
class Shot:
    name: str
    size: tuple[int, int]
    prepare: Callable[[ShellSession], None]
    rules: list[dict] = field(default_factory=list)
    # Files put in place before the shell starts.
    setup: Callable[[ScratchHome], None] | None = None


def digest_with_briefing(session: ShellSession) -> None:
    connection("connected")(session)
    click_nav(session, "Digest")
    wait_until(lambda: texts(session, "[data-testid=digest-feed] li"), timeout=10, what="the feed")
    click_button(session, "Yesterday", "[data-testid=briefing]")
    wait_until(lambda: "across" in text(session, "[data-testid=briefing]"), timeout=20, what="the briefing")


def notes_beside_the_board(session: ShellSession) -> None:
    connection("connected")(session)
    click_nav(session, "Notes")
    wait_until(lambda: texts(session, "[data-testid=note]"), timeout=10, what="the notes")


def settings_page(category: str, ready: str) -> Callable[[ShellSession], None]:
    """The settings screen on `category`, once `ready` matches something on its page."""
    def prepare(session: ShellSession) -> None:
        connection("connected")(session)
        session.driver.click(session.driver.find("header nav button[title=Settings]"))
        click_button(session, category, "nav[aria-label='Settings categories']")
        wait_until(lambda: session.driver.execute_script("return document.querySelector(arguments[0]) !== null;", ready),
                   timeout=20, what=f"the {category} page")

    return prepare


SHORTCUTS_PAGE = settings_page("Keyboard Shortcuts", "[data-testid=shortcut-mute] [data-testid=shortcut-status]")


# A meeting being recorded: three live lines in the transcript under the record bar.
LIVE_LINES = [
    {"at_ms": 300, "speaker": "You", "text": "Let's review the pricing page first."},
    {"at_ms": 600, "speaker": "Priya", "text": "The pricing page copy is ready for review."},
    {"at_ms": 900, "speaker": "Jonas", "text": "I'll send the partner slides on Friday."},
]


def live_recording(session: ShellSession) -> None:
    connection("connected")(session)
    standin(session, "POST", "/__standin/recording", {"starting_ms": 200, "lines": LIVE_LINES, "stop_ms": 200,
                                                      "levels": {"input": 0.4, "system": 0.01}})
    session.driver.click(session.driver.find("[data-testid=record-button]"))
    wait_until(lambda: session.driver.execute_script(
        "return document.querySelectorAll('[data-testid=live-transcript] [data-seq]').length;") == len(LIVE_LINES),
        timeout=30, what="the live lines")


def consent_with_guidance(session: ShellSession) -> None:
    """The consent dialog of "Record others", its guidance unfolded down to the full text."""
    connection("connected")(session)
    session.driver.click(session.driver.find("[data-testid=record-others]"))
    wait_until(lambda: session.driver.execute_script(
        "return !!document.querySelector('[data-testid=consent-dialog]');"), timeout=20, what="the consent dialog")
    session.driver.execute_script(
        "document.querySelector('[data-testid=consent-dialog] details').open = true;"
        "document.querySelector('[data-testid=consent-guidance]').open = true;")
    wait_until(lambda: "Who has to agree" in text(session, "[data-testid=consent-guidance]"), timeout=10,
               what="the full guidance")
    session.driver.execute_script(
        "document.querySelector('[data-testid=consent-guidance]').scrollIntoView({block: 'start'});")


SHOTS = [
    Shot("connected-frame.png", (1100, 720), connection("connected")),
    Shot("connected-frame-minimum-size.png", (820, 520), connection("connected")),
    # The recovery screen, once it has read the recovery information.
    Shot("backend-offline.png", (1100, 720), shown("[data-testid=recovery-launch]", "backend running"), HEALTH_FAILS),
    Shot("backend-offline-minimum-size.png", (820, 520), shown("[data-testid=recovery-launch]", "backend running"),
         HEALTH_FAILS),
    # get_backend_info gives up after 35 s.
    Shot("recovery-screen.png", (1100, 720), shown("[data-testid=recovery-log-tail]", "backend cannot start", 90),
         setup=unreadable_settings),
    Shot("crash-dialog.png", (1100, 720), shown("[role=dialog]", "Something went wrong"), setup=crash_report),
    Shot("digest.png", (1100, 720), digest_with_briefing),
    Shot("digest-minimum-size.png", (820, 520), digest_with_briefing),
    Shot("notes-panel.png", (1100, 720), notes_beside_the_board),
    Shot("notes-panel-minimum-size.png", (820, 520), notes_beside_the_board),
    Shot("live-recording.png", (1100, 720), live_recording),
    Shot("live-recording-minimum-size.png", (820, 520), live_recording),
    Shot("consent-guidance.png", (1100, 720), consent_with_guidance),
    Shot("consent-guidance-minimum-size.png", (820, 520), consent_with_guidance),
    Shot("sessions-list.png", (1100, 720), sessions()),
    Shot("sessions-transcript.png", (1100, 720), sessions("20260302-093000")),
    Shot("sessions-transcript-minimum-size.png", (820, 520), sessions("20260302-093000")),
    Shot("wizard-welcome.png", (1100, 720), wizard("welcome"), FIRST_RUN, setup=place_standin_engine),
    Shot("wizard-model.png", (820, 520), wizard("model"), FIRST_RUN, setup=place_standin_engine),
    Shot("settings-ai-provider.png", (1100, 720), provider_page),
    Shot("settings-ai-provider-minimum-size.png", (820, 520), provider_page),
    Shot("settings-keyboard-shortcuts.png", (1100, 720), SHORTCUTS_PAGE),
    Shot("settings-keyboard-shortcuts-minimum-size.png", (820, 520), SHORTCUTS_PAGE),
    Shot("settings-recording-storage.png", (1100, 720),
         settings_page("Recording & Storage", "[data-testid=storage-page] [data-testid=model-download]")),
    Shot("settings-updates.png", (1100, 720), settings_page("Updates", "[data-testid=updates-card]")),
    Shot("settings-updates-minimum-size.png", (820, 520), settings_page("Updates", "[data-testid=updates-card]")),
    Shot("settings-voice-triggers.png", (1100, 720), settings_page("Voice Triggers", "[data-testid=trigger-rule]")),
    Shot("settings-ai-prompts.png", (820, 520), settings_page("AI Prompts", "#prompt_session_summary")),
    # The seeded to-dos, one transcript open with its evidence marked.
    Shot("task-board.png", (1100, 720), steps(click_text('[data-task-id="t-1"]', "Show transcript"),
                                              shown('[data-task-id="t-1"]', "Hide transcript"))),
    # A to-do's stored tool arguments in the form built from the tool's schema.
    Shot("tool-arguments.png", (1100, 720), steps(click_text('[data-task-id="t-1"]', "Approve"),
                                                  click_text('[data-column=approved] [data-task-id="t-1"]', "Edit args"),
                                                  shown("[role=dialog]", "milestone"))),
]


def take(shot: Shot, binary: Path, xvfb: Xvfb, bus: DbusSession) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="tessavo-shot-"))
    scratch = ScratchHome(folder / "user")
    if shot.setup:
        shot.setup(scratch)
    env = shell_environment(xvfb.display, bus.address, scratch,
                            {"STANDIN_RULES": json.dumps(shot.rules)} if shot.rules else None)
    session = start_shell(binary, env, scratch, xvfb.display, folder / "webdriver.log")
    try:
        session.wait_page_ready(timeout=60)
        width, height = shot.size
        session.driver.set_window_rect(width=width, height=height)
        wait_until(lambda: session.driver.execute_script("return [innerWidth, innerHeight];") == [width, height],
                   timeout=10, what="the window's size")
        shot.prepare(session)
        # Two frames, so the picture shows the page as last laid out and painted.
        session.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        path = OUT / shot.name
        path.write_bytes(session.driver.screenshot())
        return path
    finally:
        session.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=shell_binary())
    parser.add_argument("--only", nargs="*", help="file names of the shots to retake")
    args = parser.parse_args()
    shots = [shot for shot in SHOTS if not args.only or shot.name in args.only]
    OUT.mkdir(parents=True, exist_ok=True)
    xvfb, bus = Xvfb(), DbusSession()
    try:
        for shot in shots:
            print(take(shot, args.binary.resolve(), xvfb, bus).relative_to(REPO))
    finally:
        bus.stop()
        xvfb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
