"""Fixtures that start the real shell in a real window.

    def test_something(shell):                 # started, page loaded, bridge present
        assert shell.invoke("crash_state")["ok"]

    def test_with_env(launch_shell):           # start it yourself, with extra env
        s = launch_shell(env={"TESSAVO_BACKEND": "/nonexistent"}, wait_ready=False)

    def test_shared(module_shell):             # one shell for the whole module
        ...

    def test_exit(run_shell):                  # no WebDriver: a plain process
        p = run_shell(env={"DISPLAY": None})
        assert p.wait(30) == 101

See tests/e2e/README.md for every fixture and attribute.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from support.harness import (  # noqa: E402
    DbusSession,
    ScratchFolders,
    ScratchHome,
    ShellSession,
    Xvfb,
    kill_tree,
    shell_binary,
    shell_environment,
    start_shell,
)
from support.url_recorder import UrlRecorder  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


def _failed(request) -> bool:
    return any(getattr(getattr(request.node, f"report_{when}", None), "failed", False)
               for when in ("setup", "call"))


@pytest.fixture(scope="session")
def binary() -> Path:
    """The executable under test ($TESSAVO_BINARY, else build/tessavo)."""
    path = shell_binary()
    if not path.exists():
        pytest.fail(f"{path} does not exist: build first (scripts/build)")
    return path


@pytest.fixture(scope="session")
def xvfb() -> Xvfb:
    """One virtual X server for the whole run; `.display` (the first free one), `.screenshot(path)`."""
    server = Xvfb()
    yield server
    server.stop()


@pytest.fixture
def dbus_session() -> DbusSession:
    """A private session bus for this test; `.address`. Start bus services (a tray
    watcher, say) on it before calling `launch_shell`."""
    bus = DbusSession()
    yield bus
    bus.stop()


@pytest.fixture
def scratch(tmp_path) -> ScratchHome:
    """Fresh HOME and XDG folders for this test; `.home`, `.data_dir`, `.log_dir`,
    `.crash_dir`. Write files there (a config.json, a stale session.lock) before the
    shell starts."""
    return ScratchHome(tmp_path / "user")


@pytest.fixture
def make_env(xvfb, dbus_session, scratch) -> Callable[..., dict]:
    """make_env(extra=None) -> the environment the shell would start with: scratch
    folders, the display, the bus, TESSAVO_PROJECT_ROOT=<repo> and TESSAVO_PYTHON so the
    stand-in backend starts; `extra` adds variables or, with None, removes them."""
    return lambda extra=None: shell_environment(xvfb.display, dbus_session.address, scratch, extra)


@pytest.fixture
def launch_shell(request, binary, xvfb, make_env, scratch, tmp_path) -> Callable[..., ShellSession]:
    """launch_shell(env=None, args=(), wait_ready=True) -> ShellSession.

    Starts WebKitWebDriver with the environment (the shell inherits it) and opens a
    session on the real main window (the shell runs with --automation plus `args`).
    With wait_ready, returns once the page has loaded and `window.__TESSAVO__` exists.
    At teardown the shell and everything it started are killed; on failure a screenshot
    of the screen and the logs are kept in the test's tmp_path."""
    started: list[ShellSession] = []

    def launch(env: dict | None = None, args: Iterable[str] = (), wait_ready: bool = True) -> ShellSession:
        session = start_shell(binary, make_env(env), scratch, xvfb.display,
                              tmp_path / f"webdriver-{len(started)}.log", args)
        started.append(session)
        if wait_ready:
            session.wait_page_ready()
        return session

    yield launch

    for session in started:
        if _failed(request):
            _keep_evidence(xvfb, session.scratch, tmp_path)
        session.close()


@pytest.fixture
def shell(launch_shell) -> ShellSession:
    """The shell started with the default environment, page loaded and bridge present.

    Attributes: `.driver` (WebDriver: execute_script, execute_async_script, screenshot,
    window_rect, set_window_rect, find, find_all, click, text, title, navigate,
    current_url), `.invoke(command, args)` -> {"ok", "value" | "error"}, `.pid`,
    `.log_dir`, `.data_dir`, `.crash_dir`, `.log_events(event=None)`, `.alive()`, `.env`."""
    return launch_shell()


@pytest.fixture(scope="module")
def module_shell(request, binary, xvfb, tmp_path_factory) -> ShellSession:
    """One shell for every test of a module that can share it (default environment, its
    own bus and folders, page loaded and bridge present): one launch instead of one per
    test. Tests leave it as they found it (close what they open, restore the window's
    size). When a test of the module failed, the screen and logs are kept in its folder."""
    folder = tmp_path_factory.mktemp(request.module.__name__.rpartition(".")[2])
    bus = DbusSession()
    scratch = ScratchHome(folder / "user")
    failed_before = request.session.testsfailed
    session = None
    try:
        session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch,
                              xvfb.display, folder / "webdriver.log")
        session.wait_page_ready()
        yield session
    finally:
        if session is not None:
            if request.session.testsfailed > failed_before:
                _keep_evidence(xvfb, scratch, folder)
            session.close()
        bus.stop()


@pytest.fixture
def ready_shell(shell) -> ShellSession:
    """`shell` once get_backend_info has answered (the stand-in backend has written its
    address); the reply is in `.backend_info`."""
    info = shell.invoke("get_backend_info", timeout=60)
    assert info["ok"], info
    shell.backend_info = info["value"]
    return shell


@pytest.fixture
def sni_watcher(dbus_session):
    """A StatusNotifierWatcher (the panel's side of the tray) on the test's bus, started
    before any shell; `.wait_for_item(timeout)` gives the shell's tray item."""
    from support.sni_watcher import SniWatcher  # python3-gi, only where a tray is tested

    with SniWatcher(dbus_session.address) as watcher:
        yield watcher


@pytest.fixture
def recorder(scratch, tmp_path) -> UrlRecorder:
    """The system's handler for URLs and folders, replaced by a recorder in the test's XDG
    folders; `.opened()`, `.wait_for(predicate)`."""
    recorder = UrlRecorder(tmp_path / "url-recorder")
    recorder.install(data_home=scratch.root / "data", config_home=scratch.root / "config")
    return recorder


@dataclass
class PlainShell(ScratchFolders):
    """The shell as a plain process under Xvfb, without WebDriver."""

    process: subprocess.Popen
    scratch: ScratchHome
    env: dict
    stdout_path: Path
    stderr_path: Path
    pid: int = field(init=False)

    def __post_init__(self):
        self.pid = self.process.pid

    def wait(self, timeout: float = 30) -> int:
        """The exit code (raises subprocess.TimeoutExpired when still running)."""
        return self.process.wait(timeout)

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")


@pytest.fixture
def run_shell(request, binary, xvfb, make_env, scratch, tmp_path) -> Callable[..., PlainShell]:
    """run_shell(env=None, args=()) -> PlainShell: starts build/tessavo directly (no
    --automation) with the same environment as launch_shell; for exit codes, standard
    error and log files. `.wait(timeout)`, `.stderr()`, `.stdout()`, `.log_events()`,
    `.pid`, `.process`, `.log_dir`, `.data_dir`. Killed with its children at teardown."""
    started: list[PlainShell] = []

    def run(env: dict | None = None, args: Iterable[str] = ()) -> PlainShell:
        full_env = make_env(env)
        index = len(started)
        out, err = tmp_path / f"shell-{index}.stdout", tmp_path / f"shell-{index}.stderr"
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            process = subprocess.Popen([str(binary), *args], env=full_env, stdout=stdout, stderr=stderr,
                                       cwd=scratch.home)
        plain = PlainShell(process, scratch, full_env, out, err)
        started.append(plain)
        return plain

    yield run

    for plain in started:
        if _failed(request):
            _keep_evidence(xvfb, plain.scratch, tmp_path)
        if plain.process.poll() is None:
            kill_tree(plain.pid)
            plain.process.wait()


def _keep_evidence(xvfb: Xvfb, scratch: ScratchHome, tmp_path: Path) -> None:
    try:
        xvfb.screenshot(tmp_path / "failure-screen.png")
    except (OSError, subprocess.CalledProcessError):
        pass
    if scratch.log_dir.exists():
        shutil.copytree(scratch.log_dir, tmp_path / "failure-logs", dirs_exist_ok=True)
    print(f"evidence kept in {tmp_path}")
