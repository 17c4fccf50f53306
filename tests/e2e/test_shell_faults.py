"""Faults found by testing the shell as a new user would, each end to end in the real
shell: hostile inputs and files, termination signals, the end of the web engine's page or
network process, a shell killed outright, a close with no tray host, a second launch, no
display, and a stack overflow on the main thread once the web engine is up."""

from __future__ import annotations

import json
import os
import re
import resource
import signal
import time
import zipfile
from pathlib import Path

import pytest

from support.harness import (APP_VERSION, WebDriverError, descendants, network_process,
                             place_standin_engine, running, wait_until, web_process)
from support.message_box import dismiss_message_box, wait_for_message_box
from support.standin import StandinClient
from support.x11 import hide_main_window, request_close, windows_titled

ELLIPSIS = "\u2026"
DEEP = 50_000


def assert_clean_quit(events: list[dict]) -> None:
    names = [e["event"] for e in events]
    assert names.count("app_quit") == 1, names[-6:]
    assert names[-1] == "app_quit", names[-6:]
    assert "sidecar_died" not in names and "engine_died" not in names, names


def invoke_in_page(shell, script: str):
    """Runs `script` (which calls done(value)) in the page, for arguments too big to send
    through WebDriver."""
    return shell.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];\n" + script, timeout=60)


def test_hostile_inputs_and_files_are_handled(launch_shell, scratch):
    # A configuration nested far deeper than any real one, with an audit folder named.
    scratch.data_dir.mkdir(parents=True, exist_ok=True)
    (scratch.data_dir / "config.json").write_text(
        '{"queue_path": "' + str(scratch.root / "q.db") + '", "x": ' + "[" * DEEP + "]" * DEEP + "}")
    (scratch.root / "audit.log").write_text("audit")
    (scratch.home / "Downloads").mkdir()
    shell = launch_shell()

    exported = shell.invoke("export_diagnostics_bundle", timeout=60)
    assert exported["ok"], exported
    with zipfile.ZipFile(exported["value"]) as bundle:
        names = bundle.namelist()
    assert names[:2] == ["manifest.json", "system.json"]
    assert "config.json" not in names and "audit.log" not in names, names
    assert "logs/rust-shell.jsonl" in names

    # One call, one line: line breaks and NUL inside the page's text cannot forge more.
    forged = '{"event":"x"}\n{"event":"forged","level":"error"}\r\n\u0000tail'
    assert shell.invoke("append_frontend_log", {"line": forged}) == {"ok": True, "value": None}
    lines = (scratch.log_dir / "frontend-fallback.jsonl").read_text().split("\n")
    assert lines == ['{"event":"x"}\\n{"event":"forged","level":"error"}\\r\\n\\u0000tail', ""]

    # Errors that quote their input quote a few hundred characters of it, not megabytes.
    reveal_error = invoke_in_page(shell, """
        window.__TESSAVO__.invoke("reveal_path", { path: "/" + "p".repeat(10 * 1024 * 1024) })
          .then(() => done(null), (error) => done(error));""")
    assert reveal_error.startswith("cannot reveal /" + "p" * 299 + ELLIPSIS + ": "), reveal_error[:400]
    assert len(reveal_error) < 1000
    unknown_error = invoke_in_page(shell, """
        window.__TESSAVO__.invoke("n".repeat(10 * 1024 * 1024), {})
          .then(() => done(null), (error) => done(error));""")
    assert unknown_error == "Command " + "n" * 300 + ELLIPSIS + " not found"

    assert shell.alive()
    # The stand-in backend cannot read such a configuration and ends at each start; those
    # deaths are reported as the backend's, and nothing as the shell's own.
    kinds = {json.loads(report.read_text())["kind"] for report in scratch.crash_reports()}
    assert kinds <= {"sidecar_died"}, kinds
    assert not shell.log_events("panic")


BUNDLE_WHILE_REQUESTING = """
const done = arguments[arguments.length - 1];
const bridge = window.__TESSAVO__;
let finished = false, requests = 0;
const failures = [];
const bundle = bridge.invoke("export_diagnostics_bundle").then(
  (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }))
  .finally(() => { finished = true; });
const request = () => bridge.invoke("backend_request", { method: "GET", path: "/health" }).then(
  (reply) => { requests++; if (reply.status !== 200) failures.push(reply.status); },
  (error) => failures.push(String(error)));
(async () => {
  while (!finished) await Promise.all(Array.from({ length: 8 }, request));
  done({ bundle: await bundle, requests, failures });
})();
"""


def test_a_bundle_of_many_log_files_needs_few_descriptors(launch_shell, scratch):
    scratch.log_dir.mkdir(parents=True, exist_ok=True)
    for i in range(5000):
        (scratch.log_dir / f"old-{i:04}.log").write_text(f"line {i}\n")
    (scratch.home / "Downloads").mkdir()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))  # inherited by the shell
    try:
        shell = launch_shell()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    limits = Path(f"/proc/{shell.pid}/limits").read_text()
    assert re.search(r"Max open files\s+256\s", limits), limits
    assert shell.invoke("get_backend_info", timeout=60)["ok"]

    outcome = shell.driver.execute_async_script(BUNDLE_WHILE_REQUESTING, timeout=120)

    assert outcome["bundle"]["ok"], outcome["bundle"]
    assert outcome["requests"] > 0 and not outcome["failures"], outcome["failures"][:5]
    with zipfile.ZipFile(outcome["bundle"]["value"]) as bundle:
        names = set(bundle.namelist())
        assert bundle.read("logs/old-4999.log") == b"line 4999\n"
    assert {f"logs/old-{i:04}.log" for i in range(5000)} <= names


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_termination_signal_runs_the_quit_sequence(launch_shell, scratch, signal_number):
    place_standin_engine(scratch)
    shell = launch_shell()
    started = shell.invoke("start_engine")
    assert started["ok"], started
    children = descendants(shell.pid)
    engine_pid = json.loads((scratch.data_dir / "engine-runtime.json").read_text())["pid"]
    assert engine_pid in children and len(children) >= 2, children

    os.kill(shell.pid, signal_number)
    shell.wait_ended(timeout=30)

    wait_until(lambda: not any(running(pid) for pid in children), timeout=10,
               what="the engine and the backend to end")
    assert_clean_quit(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    assert not (scratch.data_dir / "engine-runtime.json").exists()
    assert not scratch.crash_reports()


def descendants_running(pid: int, matches) -> list[int]:
    """The descendants of `pid` whose command line (a list of bytes) `matches` accepts."""
    found = []
    for child in descendants(pid):
        try:
            command = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if running(child) and matches(command):
            found.append(child)
    return found


def engine_processes(pid: int) -> list[int]:
    """The stand-in engines started by the shell `pid`."""
    return descendants_running(
        pid, lambda command: any(part.endswith(b"/ollama") for part in command) and b"serve" in command)


def web_processes(pid: int) -> list[int]:
    """The web engine's processes that run the pages of the shell `pid`."""
    return descendants_running(pid, lambda command: any(b"WebKitWebProcess" in part for part in command))


def kill_the_page(shell) -> list[int]:
    """Kills the process behind the window's page; its pid (in a list)."""
    pages = wait_until(lambda: web_processes(shell.pid), timeout=20, what="the page's process")
    for pid in pages:
        os.kill(pid, signal.SIGKILL)
    return pages


def wait_page_connected(standin: StandinClient, since: int) -> None:
    """Waits until a page started after request `since` has connected: its health check,
    then the first to-do load, the last step of the connected start-up. (WebDriver cannot
    tell: its session ends with the page's process.)"""
    def connected() -> bool:
        requested = standin.requested(since)
        return "GET /health" in requested and "GET /tasks" in requested[requested.index("GET /health"):]

    wait_until(connected, timeout=60, interval=0.2, what="the page to connect")


def test_a_page_whose_process_dies_is_logged_and_comes_back_connected(run_shell):
    shell = run_shell()
    standin = StandinClient(shell.data_dir)
    wait_page_connected(standin, 0)
    since = standin.last_seq()

    killed = kill_the_page(shell)

    line = shell.wait_for_log_event("web_process_terminated", timeout=20)[0]
    assert line["level"] == "error"
    assert line["fields"] == {"action": "reload", "reason": "crashed", "window": "main"}
    wait_until(lambda: set(web_processes(shell.pid)) - set(killed), timeout=20,
               what="a new page process")
    wait_page_connected(standin, since)
    assert shell.process.poll() is None


def test_a_page_that_dies_three_times_within_a_minute_quits_after_the_box(run_shell):
    shell = run_shell()
    standin = StandinClient(shell.data_dir)
    since = 0
    for crash in range(1, 4):
        # Each page is killed once it has connected (the web engine itself gives up when
        # a page's process dies while it is still being launched).
        wait_page_connected(standin, since)
        since = standin.last_seq()
        kill_the_page(shell)
        wait_until(lambda: len(shell.log_events("web_process_terminated")) == crash, timeout=20,
                   what=f"crash {crash} in the log")
    box = wait_for_message_box("Tessavo stopped working", env=shell.env, timeout=20)
    assert shell.process.poll() is None, "the box waits for the user"
    dismiss_message_box(box, env=shell.env)
    assert shell.wait(30) == 0
    actions = [line["fields"]["action"] for line in shell.log_events("web_process_terminated")]
    assert actions == ["reload", "reload", "quit"]
    assert_clean_quit(shell.log_events())


# The shell looks for the engine's next network process on the page's calls, at most this
# often (platform/gtk/network_process.cpp).
NETWORK_LOOK_INTERVAL = 0.25


def test_a_killed_network_process_is_logged_and_the_page_keeps_answering(launch_shell):
    shell = launch_shell()
    assert shell.invoke("get_backend_info", timeout=60)["ok"]
    page = web_process(shell.pid)
    shell.driver.execute_script("window.__pageBeforeTheEnds = true;")
    ended: list[int] = []

    for end in (1, 2):  # the first network process, then the one the engine starts after it
        network = network_process(shell.pid, other_than=ended)
        os.kill(network, signal.SIGKILL)
        ended.append(network)

        line = wait_until(lambda: shell.log_events("network_process_ended")[end - 1:], timeout=10,
                          what=f"end {end} in the log")[0]
        assert line["level"] == "warn"
        # How it ended is gone when the engine has collected the process first.
        assert line["fields"] in ({"pid": network, "signal": "SIGKILL"}, {"pid": network}), line
        # The engine drops the WebDriver session on such an end; a new one finds the same
        # page, not reloaded, answering both kinds of call.
        wait_until(lambda: not shell.driver.alive(), timeout=10, what="the session to end")
        shell.reconnect()
        assert shell.driver.execute_script("return window.__pageBeforeTheEnds === true")
        assert shell.invoke("crash_state")["ok"]
        health = shell.invoke("backend_request", {"method": "GET", "path": "/health"})
        assert health["ok"] and health["value"]["status"] == 200, health

        # The page's storage needs a network process: the engine starts the next one, with
        # what was stored before; a later call of the page has the shell watch it.
        assert shell.driver.execute_script(
            "return localStorage.getItem('whatsNewSeenVersion')") == APP_VERSION
        network_process(shell.pid, timeout=10, other_than=ended)
        time.sleep(NETWORK_LOOK_INTERVAL)
        assert shell.invoke("crash_state")["ok"]

    assert web_process(shell.pid) == page
    assert [line["fields"]["pid"] for line in shell.log_events("network_process_ended")] == ended
    assert not shell.log_events("web_process_terminated")


def test_sigterm_during_a_slow_engine_start_leaves_no_engine(launch_shell, scratch):
    place_standin_engine(scratch)
    shell = launch_shell(env={"STANDIN_ENGINE_LISTEN_AFTER_MS": "3000"})
    shell.driver.execute_script("window.__TESSAVO__.invoke('start_engine').catch(() => {});")
    engines = wait_until(lambda: engine_processes(shell.pid), timeout=10, what="the starting engine")
    time.sleep(1)

    os.kill(shell.pid, signal.SIGTERM)
    shell.wait_ended(timeout=30)

    # The quit kills and reaps the engine before the shell ends. (Checked at once: an
    # orphaned stand-in would end by itself at its next log line, once it listens.)
    assert not any(running(pid) for pid in engines), engines
    assert_clean_quit(shell.log_events())
    assert not shell.log_events("engine_spawned")
    assert not (scratch.data_dir / "engine-runtime.json").exists()


def test_a_killed_shell_takes_the_backend_and_the_engine_with_it(launch_shell, scratch):
    # No quit sequence runs after SIGKILL (nor after a crash): the children end because
    # the kernel signals them when their parent is gone.
    place_standin_engine(scratch)
    shell = launch_shell()
    info = shell.invoke("get_backend_info", timeout=60)
    assert info["ok"], info
    started = shell.invoke("start_engine")
    assert started["ok"], started
    backend_pid = info["value"]["pid"]
    engine_pid = json.loads((scratch.data_dir / "engine-runtime.json").read_text())["pid"]
    assert {backend_pid, engine_pid} <= set(descendants(shell.pid))

    os.kill(shell.pid, signal.SIGKILL)
    wait_until(lambda: not running(backend_pid) and not running(engine_pid), timeout=2,
               what="the backend and the engine to end with the shell")


def test_sigterm_exits_with_zero_and_the_next_start_finds_no_unclean_shutdown(run_shell):
    first = run_shell()
    first.wait_for_log_event("sidecar_spawned", timeout=30)
    os.kill(first.pid, signal.SIGTERM)
    assert first.wait(timeout=30) == 0

    second = run_shell()  # writes into the same log: wait for its own start
    wait_until(lambda: len(second.log_events("sidecar_spawned")) == 2, timeout=30,
               what="the second start's backend")
    assert not second.log_events("previous_crash_detected")
    os.kill(second.pid, signal.SIGTERM)
    assert second.wait(timeout=30) == 0


def test_closing_the_window_without_a_tray_host_quits(launch_shell, scratch, xvfb):
    shell = launch_shell()  # no StatusNotifierWatcher on this bus: nothing shows a tray icon
    shell.wait_for_log_event("sidecar_spawned", timeout=30)
    children = wait_until(lambda: descendants(shell.pid), timeout=10, what="the backend child")
    window = wait_until(lambda: windows_titled(xvfb.display, shell.pid, "Tessavo"), timeout=10,
                        what="the main window")[0]

    request_close(xvfb.display, window)
    shell.wait_ended(timeout=30)

    assert_clean_quit(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    wait_until(lambda: not any(running(pid) for pid in children), timeout=10,
               what="the backend to end")


def test_second_launch_shows_the_first_window_and_touches_nothing(launch_shell, run_shell,
                                                                   sni_watcher, scratch, xvfb):
    first = launch_shell()
    sni_watcher.wait_for_item(timeout=30)
    first.wait_for_log_event("backend_ready", timeout=60)
    shown = hide_main_window(xvfb.display, first.pid)
    children = descendants(first.pid)
    # What a second start would write: its log lines, its session lock, a backend start
    # (whose header line backend.log would get; the running backend writes there too).
    watched = [scratch.log_dir / "rust-shell.jsonl", scratch.crash_dir / "session.lock",
               scratch.data_dir / "backend-runtime.json"]
    before = {path: path.read_bytes() for path in watched}
    crash_files = sorted(scratch.crash_dir.iterdir())

    def backend_starts() -> int:
        return (scratch.log_dir / "backend.log").read_text().count("--- backend start ")

    assert backend_starts() == 1

    second = run_shell()
    assert second.wait(timeout=30) == 0

    wait_until(shown, timeout=10, what="the first window to come forward")
    assert {path: path.read_bytes() for path in watched} == before
    assert sorted(scratch.crash_dir.iterdir()) == crash_files
    assert backend_starts() == 1
    assert descendants(first.pid) == children, "a second backend was started"
    assert first.alive()


def test_help_and_version_need_no_display(run_shell, scratch):
    no_display = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
    help_text = run_shell(env=no_display, args=["--help"])
    assert help_text.wait(30) == 0
    assert help_text.stdout().startswith("Usage: tessavo")
    version = run_shell(env=no_display, args=["--version"])
    assert version.wait(30) == 0
    assert version.stdout() == "Tessavo 3.0.3\n"
    assert not scratch.log_dir.exists()


def test_stack_overflow_on_the_main_thread_is_reported(launch_shell, binary, scratch):
    probe = binary.parent / "overflow_probe.so"
    assert probe.exists(), f"{probe} is built with the tests (scripts/build)"
    shell = launch_shell(env={"LD_PRELOAD": str(probe)})
    assert shell.invoke("crash_state")["ok"]  # the window, the web engine and the channel are up

    try:
        shell.driver.execute_script(
            "window.__TESSAVO__.invoke('__overflow_main_stack', {}).catch(() => {});")
    except WebDriverError:
        pass  # the session may end with the shell before it answers
    shell.wait_ended(timeout=30)

    reports = scratch.crash_reports()
    assert len(reports) == 1, reports
    report = json.loads(reports[0].read_text())
    assert report["kind"] == "panic"
    assert report["detail"]["message"].startswith("fatal signal SIGSEGV at address "), report
    panics = shell.log_events("panic")
    assert len(panics) == 1 and panics[0]["fields"]["message"] == report["detail"]["message"]
