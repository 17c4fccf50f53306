"""Updates and what's new in the real window, in one run of a copy of the tests' own build of
the shell (tessavo-update-test, beside the executable under test), pointed at a local
HTTPS update host (its own certificate authority and minisign key pair):

- a first start shows "What's new" for 3.0.3, and Escape closes it for good;
- the published version is the running one: "You're on the latest version.";
- a newer version whose notes hold a script: shown sanitised, nothing runs, and its link
  opens in the system's browser;
- a bad signature, a signature made for an older release (a rollback), a download larger
  than the manifest says and one cut off halfway: "Update failed: …", nothing installed;
- a good update installs, the shell relaunches into it, and the new version runs with no
  unclean-shutdown report and nothing left running from the old one.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from support.frame import wait_connection
from support.harness import (DbusSession, KEYS, ScratchHome, descendants, running, shell_environment,
                             start_shell, wait_until)
from support.page_actions import click_button, page_text, wait_page_text
from support.update_server import UpdateServer
from support.url_recorder import UrlRecorder

WHATS_NEW = "[data-testid=whats-new-dialog]"
CARD = "[data-testid=updates-card]"
NOTES = "[data-testid=update-notes]"
NEW_VERSION = "3.0.4"
# The feature tiles are decoration hidden from assistive technology; caught mid-fade their
# text is faint by design, so the accessibility gate looks at everything else.
BESIDE_TILES = {"include": [["body"]], "exclude": [["[data-demo]"]]}
SCRIPT_NOTES = ("## Better start-up\n\n<script>window.__updateNotesRan = 1</script>\n\n"
                '<img src="x" alt="" onerror="window.__updateNotesRan = 2">\n\n'
                "- Faster start, see [the changelog](https://tessavo.app/changelog)\n")


def newer_build(binary: Path) -> bytes:
    """The shell itself, relabelled as the next version (same length, so nothing moves)."""
    data = binary.read_bytes()
    assert data.count(b"3.0.3") >= 1
    return data.replace(b"3.0.3", NEW_VERSION.encode())


def processes_of(program: Path) -> list[int]:
    """The running processes whose executable is `program` (not a replaced, deleted one)."""
    found = []
    for entry in Path("/proc").glob("[0-9]*/exe"):
        try:
            if os.readlink(entry) == str(program) and running(int(entry.parent.name)):
                found.append(int(entry.parent.name))
        except OSError:
            continue
    return found


def session_lock_pid(scratch: ScratchHome) -> int | None:
    try:
        return json.loads((scratch.crash_dir / "session.lock").read_text())["pid"]
    except (OSError, ValueError, KeyError, TypeError):
        return None


class App:
    def __init__(self, session, scratch: ScratchHome, server: UpdateServer, program: Path,
                 recorder: UrlRecorder):
        self.session = session
        self.recorder = recorder
        self.scratch = scratch
        self.server = server
        self.program = program
        self.original = program.read_bytes()

    def leftovers(self) -> list[str]:
        """Everything in the program's folder besides the program."""
        return sorted(p.name for p in self.program.parent.iterdir() if p.name != self.program.name)

    def assert_nothing_installed(self) -> None:
        assert self.program.read_bytes() == self.original
        assert self.leftovers() == []
        assert self.session.alive()

    def card(self) -> str:
        return page_text(self.session, CARD) or ""


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    # The shell itself takes no updater settings from the environment; its test build does.
    test_build = binary.parent / "tessavo-update-test"
    if not test_build.exists():
        pytest.fail(f"{test_build} does not exist: build first (scripts/build)")
    folder = tmp_path_factory.mktemp("updates")
    program = folder / "install" / "tessavo"
    program.parent.mkdir()
    shutil.copy2(test_build, program)
    server = UpdateServer(folder / "update-host")
    server.files[NEW_VERSION] = newer_build(test_build)
    scratch = ScratchHome(folder / "user")
    scratch.set_local_storage("whatsNewSeenVersion", None)
    recorder = UrlRecorder(folder / "url-recorder")
    recorder.install(data_home=scratch.root / "data", config_home=scratch.root / "config")
    bus = DbusSession()
    session = start_shell(program, shell_environment(xvfb.display, bus.address, scratch, server.environment()),
                          scratch, xvfb.display, folder / "webdriver.log")
    try:
        session.wait_page_ready()
        wait_connection(session, "connected", 60)
        yield App(session, scratch, server, program, recorder)
    finally:
        try:
            session.close()
        except Exception:  # the session's browser may have been relaunched away
            pass
        for pid in processes_of(program):
            for child in [pid, *descendants(pid)]:
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        server.stop()
        bus.stop()


def test_whats_new_opens_once_and_escape_closes_it(app):
    session = app.session
    text = wait_page_text(session, WHATS_NEW, lambda t: "Got it" in t, timeout=30)
    assert "Speakers that follow you across meetings · v3.0.3" in text
    assert "Name a voice once — recognized everywhere" in text
    session.axe_check(BESIDE_TILES, what="the What's new dialog")
    # It opens on its button, not on the notes; closed, it leaves focus on the page, not on its body.
    focused = "return document.activeElement?.textContent.trim() ?? null"
    wait_until(lambda: session.driver.execute_script(focused) == "Got it", timeout=5, what="focus on Got it")
    session.driver.press("Escape")
    wait_until(lambda: page_text(session, WHATS_NEW) is None, what="the dialog to close")
    wait_until(lambda: session.driver.execute_script(
        "return document.activeElement !== document.body && !!document.activeElement?.closest('main')"),
        timeout=5, what="focus on a control of the main area")
    assert session.driver.execute_script("return localStorage.getItem('whatsNewSeenVersion')") == "3.0.3"


def test_the_published_version_is_the_running_one(app):
    session = app.session
    app.server.publish("3.0.3")
    session.driver.click(session.driver.find("header nav button[title='Settings']"))
    click_button(session, "[data-testid=settings] nav", "Updates")
    wait_page_text(session, "[data-testid=updates-version]", lambda t: t == "You're on version 3.0.3.")
    click_button(session, CARD, "Check for updates")
    wait_page_text(session, CARD, lambda t: "You're on the latest version." in t)
    assert "/updates/latest.json" in app.server.requests
    session.axe_check(BESIDE_TILES, what="the Updates page, up to date")


def test_a_newer_version_shows_its_notes_sanitised(app):
    session = app.session
    # Signed, but not for the file that will be served: the next test tries to install it.
    app.server.publish(NEW_VERSION, notes=SCRIPT_NOTES,
                       signature=app.server.signature(b"another file", NEW_VERSION))
    click_button(session, CARD, "Check again")
    # The notes show once the Markdown renderer, fetched on first use, is in.
    text = wait_page_text(session, CARD, lambda t: f"Version {NEW_VERSION} is available" in t and "Better start-up" in t)
    assert "Download & install" in text
    notes = session.driver.execute_script(
        "const box = document.querySelector(arguments[0]);"
        "return {scripts: box.querySelectorAll('script').length,"
        "        handlers: box.querySelectorAll('[onerror]').length,"
        "        link: box.querySelector('a')?.getAttribute('href'), ran: window.__updateNotesRan ?? null};", NOTES)
    assert notes == {"scripts": 0, "handlers": 0, "link": "https://tessavo.app/changelog", "ran": None}
    # The notes' link opens in the system's browser; the window stays on the page.
    session.driver.click(session.driver.find(f"{NOTES} a"))
    app.recorder.wait_for(lambda opened: "https://tessavo.app/changelog" in opened)
    assert session.driver.current_url().startswith("tessavo://localhost/")
    session.axe_check(BESIDE_TILES, what="the Updates page with a newer version")


def test_a_bad_signature_installs_nothing(app):
    click_button(app.session, CARD, "Download & install")
    text = wait_page_text(app.session, CARD, lambda t: "Update failed:" in t, timeout=60)
    assert "Update failed: the update's signature does not match the downloaded file" in text
    assert f"/files/{NEW_VERSION}" in app.server.requests
    app.assert_nothing_installed()
    app.session.axe_check(BESIDE_TILES, what="the Updates page after a failed update")


def test_a_signature_made_for_an_older_release_installs_nothing(app):
    # A correctly signed 3.0.1 offered as the newer version would roll the install back.
    app.server.publish(NEW_VERSION, notes=SCRIPT_NOTES,
                       signature=app.server.signature(app.server.files[NEW_VERSION], "3.0.1"))
    requests_before = len(app.server.requests)
    click_button(app.session, CARD, "Check for updates")
    click_button(app.session, CARD, "Download & install", timeout=30)
    text = wait_page_text(app.session, CARD, lambda t: "Update failed:" in t, timeout=60)
    assert (f'Update failed: refusing version {NEW_VERSION}: its signature was made for '
            f'"tessavo 3.0.1 linux-x86_64", not for "tessavo {NEW_VERSION} linux-x86_64"') in text
    assert f"/files/{NEW_VERSION}" not in app.server.requests[requests_before:]
    app.assert_nothing_installed()


def test_a_download_larger_than_announced_installs_nothing(app):
    app.server.publish(NEW_VERSION, notes=SCRIPT_NOTES,
                       signature=app.server.signature(app.server.files[NEW_VERSION], NEW_VERSION))
    app.server.manifest["platforms"]["linux-x86_64"]["size"] = 4096
    click_button(app.session, CARD, "Check for updates")
    click_button(app.session, CARD, "Download & install", timeout=30)
    text = wait_page_text(app.session, CARD, lambda t: "Update failed:" in t, timeout=60)
    assert (f"Update failed: cannot download version {NEW_VERSION}: the download is larger than "
            "the 4096 bytes the manifest announces") in text
    app.assert_nothing_installed()


def test_a_download_cut_off_halfway_installs_nothing(app):
    app.server.publish(NEW_VERSION, notes=SCRIPT_NOTES,
                       signature=app.server.signature(app.server.files[NEW_VERSION], NEW_VERSION))
    app.server.cut_off.add(NEW_VERSION)
    # After a failed download the page offers a new check, not the old update.
    click_button(app.session, CARD, "Check for updates")
    click_button(app.session, CARD, "Download & install", timeout=30)
    text = wait_page_text(app.session, CARD, lambda t: "Update failed:" in t, timeout=60)
    assert f"Update failed: cannot download version {NEW_VERSION}: the download was cut off" in text
    app.assert_nothing_installed()


def test_a_good_update_installs_relaunches_and_the_new_version_runs(app):
    session = app.session
    old_pid = session.pid
    old_children = descendants(old_pid)
    assert old_children, "the old shell runs the backend"
    app.server.cut_off.clear()
    click_button(session, CARD, "Check for updates")
    click_button(session, CARD, "Download & install", timeout=30)

    wait_until(lambda: not running(old_pid), timeout=60, what="the old shell to end")
    assert app.program.read_bytes() == app.server.files[NEW_VERSION]
    assert os.access(app.program, os.X_OK)
    assert app.leftovers() == []
    new_pid = wait_until(lambda: processes_of(app.program), timeout=30, what="the new shell")[0]

    def starts() -> list[dict]:
        return [line for line in session.log_events() if line["event"] == "app_start"]

    wait_until(lambda: len(starts()) == 2, timeout=30, what="the new version's app_start")
    # The process that started is the installed file, and that file is the new version.
    version = subprocess.run([app.program, "--version"], capture_output=True, text=True, timeout=30)
    assert version.stdout.strip() == f"Tessavo {NEW_VERSION}"
    wait_until(lambda: session_lock_pid(app.scratch) == new_pid, timeout=30, what="the new session lock")
    wait_until(lambda: len(session.log_events("sidecar_spawned")) == 2, timeout=30, what="the new backend")
    events = [line["event"] for line in session.log_events()]
    second_start = len(events) - 1 - events[::-1].index("app_start")
    assert "app_quit" in events[:second_start]
    assert "previous_crash_detected" not in events
    assert app.scratch.crash_reports() == []
    # Nothing of the old one is left: its backend ended with it.
    assert [pid for pid in old_children if running(pid)] == []
    assert descendants(new_pid), "the new shell runs its own backend"
