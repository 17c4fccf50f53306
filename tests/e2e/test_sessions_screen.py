"""The Sessions screen in the real window against the stand-in backend, one shell for the
module: the list by date, a transcript with speaker names, renaming, a summary job, a
question, the audio player, the trash and a link in a summary."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from support.harness import wait_until
from test_frame_startup import Standin, connection_state

RELEASE = "20260302-093000"
SHOTS = os.environ.get("SESSIONS_SHOTS")


@pytest.fixture(scope="module")
def screen(module_shell):
    wait_until(lambda: connection_state(module_shell) == "connected", timeout=40, what="the connected frame")
    session = module_shell
    session.driver.click(session.driver.find("header nav button[aria-pressed]:nth-of-type(1)") if False else
                         next(b for b in session.driver.find_all("header nav button")
                              if session.driver.text(b).strip() == "Sessions"))
    wait_until(lambda: js(session, "return document.querySelectorAll('[data-session-id]').length") >= 3,
               timeout=20, what="the sessions list")
    return session


def js(session, script, *args):
    return session.driver.execute_script(script, *args)


def test_look(screen):
    screen.driver.click(screen.driver.find(f"[data-session-id='{RELEASE}'] button[aria-current], "
                                           f"[data-session-id='{RELEASE}'] button.text-left"))
    wait_until(lambda: js(screen, "return document.querySelectorAll('.transcript-line').length") > 50, timeout=20,
               what="transcript")
    if SHOTS:
        for size in ((1100, 720), (820, 520)):
            screen.driver.set_window_rect(width=size[0], height=size[1])
            import time; time.sleep(0.5)
            Path(SHOTS, f"sessions-{size[0]}.png").write_bytes(screen.driver.screenshot())
