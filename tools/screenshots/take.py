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


def connection(state: str, timeout: float = 60) -> Callable[[ShellSession], None]:
    def wait(session: ShellSession) -> None:
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelector('[data-connection]')?.getAttribute('data-connection');") == state,
            timeout=timeout, what=f"connection state {state}")

    return wait


@dataclass
class Shot:
    name: str
    size: tuple[int, int]
    prepare: Callable[[ShellSession], None]
    rules: list[dict] = field(default_factory=list)


SHOTS = [
    Shot("connected-frame.png", (1100, 720), connection("connected")),
    Shot("connected-frame-minimum-size.png", (820, 520), connection("connected")),
    Shot("backend-offline.png", (1100, 720), connection("offline"), HEALTH_FAILS),
]


def take(shot: Shot, binary: Path, xvfb: Xvfb, bus: DbusSession) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="tessavo-shot-"))
    scratch = ScratchHome(folder / "user")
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
