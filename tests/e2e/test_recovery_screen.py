"""The recovery screen in the real window, in one run of the shell: a settings file the
stand-in backend cannot read keeps it from ever reporting; the screen shows the backend's
own words about it as plain text, opens the folders, and "Reset settings" moves the file
aside, restarts the backend and brings the frame to connected."""

from __future__ import annotations

import json
from urllib.parse import unquote, urlparse

import pytest

from support.harness import DbusSession, ScratchHome, shell_environment, start_shell, wait_until
from support.page_actions import click_button, page_text, wait_page_text
from support.standin import get
from support.url_recorder import UrlRecorder

SCREEN = "[data-testid=recovery]"
# A settings file that is not JSON, and would run script if the page ever took it as markup.
BROKEN_SETTINGS = '<img src=x onerror="window.__tailRan = true">'
# get_backend_info waits 35 s for a backend that never reports.
NO_BACKEND_AFTER = 35 + 25


class App:
    def __init__(self, session, scratch: ScratchHome, recorder: UrlRecorder):
        self.session = session
        self.scratch = scratch
        self.recorder = recorder

    def state(self) -> str | None:
        return self.session.driver.execute_script(
            "const root = document.querySelector('[data-connection]');"
            "return root ? root.getAttribute('data-connection') : null;")


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("recovery-screen")
    scratch = ScratchHome(folder / "user")
    scratch.data_dir.mkdir(parents=True, exist_ok=True)
    (scratch.data_dir / "config.json").write_text(BROKEN_SETTINGS)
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


def test_the_screen_shows_why_with_the_backends_output_as_text(app):
    wait_until(lambda: app.state() == "no-backend", timeout=NO_BACKEND_AFTER, what="no-backend")
    wait_page_text(app.session, SCREEN, lambda t: "The backend didn't start" in t)
    tail = wait_page_text(app.session, "[data-testid=recovery-log-tail]",
                          lambda t: "backend cannot start" in t, what="the backend's output")
    assert BROKEN_SETTINGS in tail
    assert app.session.driver.execute_script(
        "return [document.querySelectorAll('[data-testid=recovery] img').length, window.__tailRan ?? null];"
    ) == [0, None]
    assert page_text(app.session, "[data-testid=recovery-launch]") == \
        f"v3.0.3 · python:{app.session.env['TESSAVO_PYTHON']} · backend not running"
    app.session.axe_check(what="the recovery screen")


def test_the_config_folder_is_shown(app):
    click_button(app.session, SCREEN, "Open config folder")
    seen = app.recorder.wait_for(lambda opened: len(opened) >= 1)
    # Without a file manager on the bus, revealing an item opens the folder holding it.
    assert [unquote(urlparse(opened).path) for opened in seen] == [str(app.scratch.data_dir.parent)]


def test_reset_backs_up_the_settings_and_the_restart_connects(app):
    click_button(app.session, SCREEN, "Reset settings")
    wait_page_text(app.session, "[role=dialog]", lambda t: "Reset settings to defaults?" in t)
    app.session.axe_check("[role=dialog]", what="the reset question")
    click_button(app.session, "[role=dialog]", "Reset and restart")
    wait_until(lambda: app.state() == "connected", timeout=60, what="connected after the reset")
    backups = list(app.scratch.data_dir.glob("config.json.bak-*"))
    assert [backup.read_text() for backup in backups] == [BROKEN_SETTINGS]
    assert not (app.scratch.data_dir / "config.json").exists()
    events = [line["event"] for line in app.session.log_events()]
    assert events.index("config_reset") < events.index("sidecar_restart_manual")
    # The page's own note of the reset reaches its log (the backend's, or the fallback file).
    fallback = app.scratch.log_dir / "frontend-fallback.jsonl"

    def reset_logged() -> bool:
        if fallback.exists() and "recovery_config_reset" in fallback.read_text():
            return True
        info = json.loads((app.scratch.data_dir / "backend-runtime.json").read_text())
        status, _, body = get(info, "/diagnostics/logs?source=frontend&q=recovery_config_reset", info["token"])
        return status == 200 and bool(json.loads(body)["entries"])

    wait_until(reset_logged, timeout=15, what="recovery_config_reset logged")
