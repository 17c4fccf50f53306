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
    shell_binary,
    shell_environment,
    start_shell,
    wait_until,
)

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


SHOTS = [
    Shot("connected-frame.png", (1100, 720), connection("connected")),
    Shot("connected-frame-minimum-size.png", (820, 520), connection("connected")),
    # The recovery screen, once it has read the recovery information.
    Shot("backend-offline.png", (1100, 720), shown("[data-testid=recovery-launch]", "backend running"), HEALTH_FAILS),
    # get_backend_info gives up after 35 s.
    Shot("recovery-screen.png", (1100, 720), shown("[data-testid=recovery-log-tail]", "backend cannot start", 90),
         setup=unreadable_settings),
    Shot("crash-dialog.png", (1100, 720), shown("[role=dialog]", "Something went wrong"), setup=crash_report),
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
