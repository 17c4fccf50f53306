"""Drives the real shell in a real window: Xvfb, a private D-Bus session, scratch
per-user folders, WebKitWebDriver and a small WebDriver client (standard library only).

conftest.py turns these into fixtures; other support modules may import them directly.
"""

from __future__ import annotations

import base64
import json
import os
import select
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable

REPO_ROOT = Path(__file__).resolve().parents[3]
APP_IDENTIFIER = "app.tessavo.desktop"
APP_VERSION = "3.0.3"
DRIVER = "/usr/bin/WebKitWebDriver"
# Debian's interpreter, which carries python3-pytest; the stand-in backend needs only
# the standard library.
SYSTEM_PYTHON = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else "python3"


def shell_binary() -> Path:
    """The executable under test: $TESSAVO_BINARY, else <repo>/build/tessavo."""
    return Path(os.environ.get("TESSAVO_BINARY", REPO_ROOT / "build" / "tessavo")).resolve()


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(predicate: Callable[[], Any], timeout: float = 10.0, interval: float = 0.05,
               what: str = "condition") -> Any:
    """Polls `predicate` until it returns a truthy value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def stop_process(process: subprocess.Popen, grace: float = 3.0) -> None:
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# --- X display and D-Bus ---------------------------------------------------------------

class Xvfb:
    """A virtual X server on a display number that it picks itself: the first free one,
    claimed atomically, so that parallel test workers and other users of the machine
    never collide."""

    def __init__(self, width: int = 1600, height: int = 1000, extra_args: Iterable[str] = ()):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                # -noreset: by default the server resets when its last client leaves,
                # and drops a client that connected meanwhile (a shell starting as the
                # previous test's ended would find no display).
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset", *extra_args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        # Xvfb writes the number once it listens, then a newline; end of file means it
        # ended.
        with os.fdopen(read_end, "rb") as announced:
            deadline = time.monotonic() + 30
            number = b""
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                if not select.select([announced], [], [], 0.5)[0]:
                    continue
                chunk = os.read(announced.fileno(), 16)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            stop_process(self.process)
            raise RuntimeError("Xvfb could not start")
        self.display = f":{number.strip().decode()}"

    def screenshot(self, path: Path) -> Path:
        """The whole screen as PNG (ImageMagick's import)."""
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True)
        return path

    def stop(self) -> None:
        stop_process(self.process)


class DbusSession:
    """A private session bus; `address` goes into DBUS_SESSION_BUS_ADDRESS."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon gave no address")

    def stop(self) -> None:
        stop_process(self.process)


# --- scratch folders and environment ---------------------------------------------------

@dataclass
class ScratchHome:
    """Fresh per-user folders; the shell's own folders follow from them."""

    root: Path

    def __post_init__(self):
        for sub in ("home", "data", "config", "state", "cache", "runtime"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "runtime").chmod(0o700)
        # A user who has already seen what is new in this version: the "What's new" dialog
        # would otherwise cover the window in every test. test_updates.py clears it.
        self.set_local_storage("whatsNewSeenVersion", APP_VERSION)

    @property
    def local_storage_file(self) -> Path:
        """The web view's local storage of the application's origin (WebKit's SQLite file)."""
        return self.data_dir / "webview" / "localstorage" / "tessavo_localhost_0.localstorage"

    def set_local_storage(self, key: str, value: str | None) -> None:
        """Writes (or, with None, removes) one local-storage item before the shell starts."""
        self.local_storage_file.parent.mkdir(parents=True, exist_ok=True)
        with sqlite3.connect(self.local_storage_file) as db:
            db.execute("CREATE TABLE IF NOT EXISTS ItemTable "
                       "(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)")
            if value is None:
                db.execute("DELETE FROM ItemTable WHERE key = ?", (key,))
            else:
                db.execute("INSERT INTO ItemTable (key, value) VALUES (?, ?)", (key, value.encode("utf-16-le")))
        db.close()

    @property
    def home(self) -> Path:
        return self.root / "home"

    @property
    def data_dir(self) -> Path:
        """The application data (and default configuration) folder."""
        return self.root / "data" / APP_IDENTIFIER

    @property
    def log_dir(self) -> Path:
        return self.root / "state" / APP_IDENTIFIER / "logs"

    @property
    def crash_dir(self) -> Path:
        return self.log_dir / "crash"

    def crash_reports(self) -> list[Path]:
        """The crash reports not yet acknowledged (crash-*.json), oldest name first."""
        return sorted(self.crash_dir.glob("crash-*.json"))

    def environment(self) -> dict[str, str]:
        return {
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_STATE_HOME": str(self.root / "state"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "runtime"),
        }


STANDIN_ENGINE = REPO_ROOT / "tests" / "fixtures" / "engine" / "ollama"


def place_standin_engine(scratch: ScratchHome) -> None:
    """Puts the stand-in engine in the data folder's engine/, where the shell's search finds it."""
    folder = scratch.data_dir / "engine"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "ollama").symlink_to(STANDIN_ENGINE)


# Variables of the test runner's own session that must not leak into the shell.
_DROPPED = ("APPDATA", "LOCALAPPDATA", "USERPROFILE", "TESSAVO_CONFIG", "TESSAVO_LOG_DIR",
            "TESSAVO_BACKEND", "TESSAVO_PYTHON", "TESSAVO_PROJECT_ROOT", "TESSAVO_ENGINE_DIR",
            "TESSAVO_ENGINE_BIN", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")


def shell_environment(display: str, dbus_address: str, scratch: ScratchHome,
                      extra: dict[str, str | None] | None = None) -> dict[str, str]:
    """The environment the shell starts with: the stand-in backend of this repository,
    the scratch folders, the display and bus; `extra` adds or (with None) removes."""
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    env.update(scratch.environment())
    env.update({
        "DISPLAY": display,
        "DBUS_SESSION_BUS_ADDRESS": dbus_address,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "TESSAVO_PROJECT_ROOT": str(REPO_ROOT),
        "TESSAVO_PYTHON": SYSTEM_PYTHON,
    })
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


# --- WebDriver -------------------------------------------------------------------------

# WebDriver's code points for the keys that tests press by name.
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "Space": "\ue00d",
        "ArrowLeft": "\ue012", "ArrowUp": "\ue013", "ArrowRight": "\ue014", "ArrowDown": "\ue015"}


class WebDriverError(RuntimeError):
    pass


_SCREENSHOT_TICKER_START = """
const dot = document.createElement("div");
dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;pointer-events:none";
document.documentElement.append(dot);
const timer = setInterval(() => { dot.style.opacity = dot.style.opacity === "0" ? "0.001" : "0"; }, 50);
window.__screenshotTicker = { dot, timer };
"""
_SCREENSHOT_TICKER_STOP = """
const ticker = window.__screenshotTicker;
if (ticker) { clearInterval(ticker.timer); ticker.dot.remove(); delete window.__screenshotTicker; }
"""


class WebDriver:
    """A minimal W3C WebDriver client for one session."""

    def __init__(self, url: str, session_id: str):
        self.url = url
        self.session_id = session_id

    @classmethod
    def new_session(cls, url: str, binary: Path, args: Iterable[str], timeout: float = 60) -> "WebDriver":
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(binary), "args": list(args)}}}}
        value = _request("POST", f"{url}/session", caps, timeout)
        return cls(url, value["sessionId"])

    @classmethod
    def attach(cls, url: str, timeout: float = 60) -> "WebDriver":
        """A session on the running browser that the driver at `url` was started to reach
        (its --target)."""
        value = _request("POST", f"{url}/session", {"capabilities": {}}, timeout)
        return cls(url, value["sessionId"])

    def alive(self) -> bool:
        """Whether the session still answers (the web engine ends it when one of its
        processes ends)."""
        try:
            self.execute_script("return true")
        except WebDriverError:
            return False
        return True

    def command(self, method: str, path: str, body: Any = None, timeout: float = 60) -> Any:
        return _request(method, f"{self.url}/session/{self.session_id}{path}", body, timeout)

    def execute_script(self, script: str, *args: Any) -> Any:
        """Runs `script` as a function body in the page; `arguments` holds args."""
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async_script(self, script: str, *args: Any, timeout: float = 30) -> Any:
        """Like execute_script; the script calls arguments[arguments.length - 1](value)."""
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)},
                            timeout=timeout + 10)

    def screenshot(self) -> bytes:
        """The page as PNG bytes.

        Drawn without compositing, the engine answers a screenshot only after its next
        update of the window, and a page that stays still never has one: the request would
        hang. So an invisible dot (one pixel, fully transparent) changes while it is taken.
        """
        self.execute_script(_SCREENSHOT_TICKER_START)
        try:
            return base64.b64decode(self.command("GET", "/screenshot"))
        finally:
            self.execute_script(_SCREENSHOT_TICKER_STOP)

    def window_rect(self) -> dict:
        return self.command("GET", "/window/rect")

    def set_window_rect(self, **rect: int) -> dict:
        return self.command("POST", "/window/rect", rect)

    def find(self, css: str) -> str:
        """The element id of the first match of a CSS selector."""
        value = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def find_all(self, css: str) -> list[str]:
        # The driver makes a handle for each match after finding it, and a match removed in
        # between (a closing dialog) fails the whole lookup as stale: ask again, and the
        # page as it is then answers.
        attempts = 3
        while True:
            attempts -= 1
            try:
                values = self.command("POST", "/elements", {"using": "css selector", "value": css})
            except WebDriverError as error:
                if "stale element" in str(error) and attempts > 0:
                    continue
                raise
            return [next(iter(v.values())) for v in values]

    def click(self, element: str) -> None:
        self.command("POST", f"/element/{element}/click", {})

    def text(self, element: str) -> str:
        return self.command("GET", f"/element/{element}/text")

    def press(self, *keys: str) -> None:
        """Presses and releases each key in turn as real keyboard input to the focused
        element: a character, or a name of KEYS ("Tab", "Escape", …)."""
        actions = []
        for key in keys:
            value = KEYS.get(key, key)
            actions += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.command("DELETE", "/actions")

    def chord(self, *keys: str) -> None:
        """Presses the keys together (modifiers first, as a user holds them), then releases
        them in reverse; names of KEYS are taken as in `press`."""
        values = [KEYS.get(key, key) for key in keys]
        actions = [{"type": "keyDown", "value": value} for value in values]
        actions += [{"type": "keyUp", "value": value} for value in reversed(values)]
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.command("DELETE", "/actions")

    def title(self) -> str:
        return self.command("GET", "/title")

    def current_url(self) -> str:
        return self.command("GET", "/url")

    def navigate(self, url: str) -> None:
        self.command("POST", "/url", {"url": url})

    def delete(self) -> None:
        try:
            _request("DELETE", f"{self.url}/session/{self.session_id}", None, 10)
        except (WebDriverError, OSError):
            pass


def _request(method: str, url: str, body: Any, timeout: float) -> Any:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            payload = json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as error:
        payload = json.loads(error.read() or b"{}")
        value = payload.get("value", {})
        raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
    return payload.get("value")


# --- the shell -------------------------------------------------------------------------

def child_pids(parent: int) -> list[int]:
    out = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            out.append(int(stat.parent.name))
    return out


def descendants(pid: int) -> list[int]:
    """Every process below `pid` (children, their children, ...)."""
    found, todo = [], [pid]
    while todo:
        children = child_pids(todo.pop())
        found.extend(children)
        todo.extend(children)
    return found


def _named(pid: int, name: str) -> bool:
    """Whether process `pid` runs under `name`, cut as the kernel cuts it (15 characters)."""
    try:
        return Path(f"/proc/{pid}/comm").read_text().startswith(name[:15])
    except OSError:
        return False


def is_web_process(pid: int) -> bool:
    """Whether process `pid` is a WebKitWebProcess."""
    return _named(pid, "WebKitWebProcess")


def web_process(shell_pid: int, timeout: float = 30) -> int:
    """The page's WebKitWebProcess below the shell `shell_pid`."""
    def find() -> int | None:
        return next((pid for pid in descendants(shell_pid) if is_web_process(pid)), None)

    return wait_until(find, timeout=timeout, what="the web process")


def network_process(shell_pid: int, timeout: float = 30, other_than: Iterable[int] = ()) -> int:
    """The web engine's WebKitNetworkProcess below the shell `shell_pid` (not one of
    `other_than`, which may not have been collected yet)."""
    def find() -> int | None:
        return next((pid for pid in descendants(shell_pid) if pid not in other_than and running(pid)
                     and _named(pid, "WebKitNetworkProcess")), None)

    return wait_until(find, timeout=timeout, what="the network process")


def running(pid: int) -> bool:
    """Whether process `pid` exists and is not a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


class ScratchFolders:
    """The folders of a started shell, from its `scratch` home, and its log."""

    scratch: ScratchHome

    @property
    def log_dir(self) -> Path:
        return self.scratch.log_dir

    @property
    def data_dir(self) -> Path:
        return self.scratch.data_dir

    @property
    def crash_dir(self) -> Path:
        return self.scratch.crash_dir

    def log_events(self, event: str | None = None) -> list[dict]:
        """The shell's log lines (rust-shell.jsonl), parsed; only those of `event` when
        given."""
        path = self.log_dir / "rust-shell.jsonl"
        if not path.exists():
            return []
        lines = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        return lines if event is None else [line for line in lines if line["event"] == event]

    def wait_for_log_event(self, event: str, timeout: float = 10) -> list[dict]:
        """Waits until the log has a line of `event`; returns those lines."""
        return wait_until(lambda: self.log_events(event), timeout=timeout, what=f"{event} logged")


@dataclass
class ShellSession(ScratchFolders):
    """A running shell driven through WebDriver (see the `launch_shell` fixture)."""

    driver: WebDriver
    pid: int
    scratch: ScratchHome
    env: dict[str, str]
    display: str
    driver_process: subprocess.Popen = field(repr=False)
    driver_log: Path = field(repr=False)
    reconnected_drivers: list[subprocess.Popen] = field(default_factory=list, repr=False)

    def invoke(self, command: str, args: dict | None = None, timeout: float = 30) -> dict:
        """Calls `window.__TESSAVO__.invoke` in the page: {"ok": True, "value": …} or
        {"ok": False, "error": <the rejection, as sent>}. The value crosses as JSON text,
        so objects keep the member order the page received."""
        reply = self.driver.execute_async_script(
            """
            const [command, args, done] = arguments;
            window.__TESSAVO__.invoke(command, args).then(
              (value) => done({ ok: true, json: JSON.stringify(value === undefined ? null : value) }),
              (error) => done({ ok: false, error: error instanceof Error ? "Error: " + error.message : error }));
            """, command, {} if args is None else args, timeout=timeout)
        if reply["ok"]:
            return {"ok": True, "value": json.loads(reply["json"])}
        return reply

    def axe_check(self, context: Any = None, what: str | None = None) -> list[dict]:
        """The gate for every screen state a test reaches: runs axe-core in the page (or
        in `context`, a CSS selector or axe's {"include", "exclude"}) and raises
        AccessibilityViolations listing every serious or critical violation, then raises
        BlurredPaint if anything shown there draws a blurred shadow or a blur filter (see
        support/paint.py); returns the lesser accessibility violations."""
        from support.axe import axe_check
        from support.paint import paint_check

        what = what or ("the page" if context is None else str(context))
        violations = axe_check(self.driver, context, what)
        paint_check(self.driver, context, what)
        return violations

    def alive(self) -> bool:
        return running(self.pid)

    def wait_ended(self, timeout: float = 15) -> None:
        wait_until(lambda: not self.alive(), timeout=timeout, what="the shell to end")

    def wait_page_ready(self, timeout: float = 20) -> None:
        """Waits until the page has loaded and the bridge is present."""
        wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!window.__TESSAVO__"),
            timeout=timeout, what="the page and its bridge")

    def reconnect(self) -> None:
        """Opens a new WebDriver session on this running shell, the page as it is, once the
        web engine has ended the last one: a second WebKitWebDriver reaches the shell at the
        inspector address the first one gave it."""
        count = len(self.reconnected_drivers)
        log = self.driver_log.with_name(f"{self.driver_log.stem}-reconnect-{count}.log")
        process, url = start_driver(self.env, log, [f"--target={inspector_address(self.pid)}"])
        self.reconnected_drivers.append(process)
        self.driver = WebDriver.attach(url)

    def close(self) -> None:
        """Kills the shell and everything it started, then ends the WebDriver session."""
        kill_tree(self.pid)
        self.driver.delete()
        for process in [self.driver_process, *self.reconnected_drivers]:
            stop_process(process)


def start_driver(env: dict[str, str], log_path: Path,
                 args: Iterable[str] = ()) -> tuple[subprocess.Popen, str]:
    port = free_port()
    log = open(log_path, "ab")
    process = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1", *args], env=env,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    url = f"http://127.0.0.1:{port}"

    def ready() -> bool:
        try:
            _request("GET", f"{url}/status", None, 2)
            return True
        except (OSError, WebDriverError):
            return process.poll() is not None

    wait_until(ready, timeout=20, what="WebKitWebDriver")
    if process.poll() is not None:
        raise RuntimeError(f"WebKitWebDriver ended at once; see {log_path}")
    return process, url


def start_shell(binary: Path, env: dict[str, str], scratch: ScratchHome, display: str,
                driver_log: Path, args: Iterable[str] = ()) -> ShellSession:
    """Starts WebKitWebDriver with `env` (the shell inherits it) and opens a session on the
    shell's main window (run with --automation plus `args`); the page may still be loading."""
    driver_process, url = start_driver(env, driver_log)
    try:
        driver = open_session_watching_shell(url, binary, ["--automation", *args],
                                             driver_process.pid, driver_log)
        pid = find_shell_pid(driver_process.pid, binary)
    except Exception:
        kill_tree(driver_process.pid)
        stop_process(driver_process)
        raise
    return ShellSession(driver=driver, pid=pid, scratch=scratch, env=env, display=display,
                        driver_process=driver_process, driver_log=driver_log)


def open_session_watching_shell(url: str, binary: Path, args: list[str], driver_pid: int,
                                driver_log: Path, timeout: float = 60) -> WebDriver:
    """WebDriver.new_session, with the shell it launches watched meanwhile. WebKitWebDriver
    waits for ever when that shell ends before it connects, and says nothing when the shell
    never listens for it; either way the failure says what became of the shell."""
    outcome: dict[str, Any] = {}

    def open_session() -> None:
        try:
            # Longer than the watch below, so that the watch's own report comes first.
            outcome["driver"] = WebDriver.new_session(url, binary, args, timeout + 30)
        except Exception as error:  # handed to the caller below
            outcome["error"] = error

    opening = threading.Thread(target=open_session, daemon=True)
    opening.start()
    shell_pid = None
    deadline = time.monotonic() + timeout
    while opening.is_alive() and time.monotonic() < deadline:
        opening.join(0.05)  # often: a shell that fails at once is gone within moments
        running_now = _shell_child(driver_pid, binary)
        if running_now is not None:
            shell_pid = running_now
        elif shell_pid is not None and opening.is_alive():
            raise RuntimeError(f"the shell (pid {shell_pid}) ended before WebDriver reached it; "
                               f"{_log_tail(driver_log)}")
    if "driver" in outcome:
        return outcome["driver"]
    if "error" in outcome:
        raise outcome["error"]
    if shell_pid is None:
        raise TimeoutError(f"WebDriver started no shell within {timeout} s; {_log_tail(driver_log)}")
    raise TimeoutError(f"WebDriver did not reach the running shell (pid {shell_pid}) within "
                       f"{timeout} s; {_inspector_state(shell_pid)}; {_log_tail(driver_log)}")


def _shell_child(driver_pid: int, binary: Path) -> int | None:
    """The driver's child running `binary`, if one runs now (not gone, not a zombie)."""
    for pid in child_pids(driver_pid):
        try:
            if Path(f"/proc/{pid}/exe").resolve() == binary:
                return pid
        except OSError:
            continue
    return None


def _log_tail(path: Path, size: int = 3000) -> str:
    try:
        text = path.read_bytes()[-size:].decode(errors="replace")
    except OSError as error:
        return f"no driver log ({error})"
    return f"the end of {path.name}:\n{text}"


def inspector_address(pid: int) -> str | None:
    """Where WebKitWebDriver told the shell `pid` to listen for it (host:port), or None.
    Raises OSError when the shell's environment cannot be read."""
    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return next((entry.split(b"=", 1)[1].decode() for entry in environ
                 if entry.startswith(b"WEBKIT_INSPECTOR_SERVER=")), None)


def _inspector_state(pid: int) -> str:
    """Where the shell was told to listen for WebDriver, and whether anything answers there."""
    try:
        address = inspector_address(pid)
    except OSError as error:
        return f"its environment is unreadable ({error})"
    if address is None:
        return "it has no WEBKIT_INSPECTOR_SERVER"
    host, _, port = address.rpartition(":")
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
        answer = "something accepts connections there"
    except OSError as error:
        answer = f"connecting fails ({error})"
    return f"it was to listen on {address}, where {answer}"


def find_shell_pid(driver_pid: int, binary: Path, timeout: float = 10) -> int:
    return wait_until(lambda: _shell_child(driver_pid, binary), timeout=timeout, what="the shell process")


def kill_tree(pid: int) -> None:
    """Ends `pid` and every process below it (the backend, the engine) with SIGKILL."""
    for current in reversed([pid, *descendants(pid)]):
        try:
            os.kill(current, signal.SIGKILL)
        except ProcessLookupError:
            pass
