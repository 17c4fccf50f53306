"""The backend as the real shell starts, reports and restarts it (stand-in backend)."""

from __future__ import annotations

import json
import os
import signal

import pytest

from support.harness import wait_until
from support.message_box import dismiss_message_box, wait_for_message_box
from support.standin import get
from support.x11 import windows_titled


def backend_info(shell) -> dict:
    """get_backend_info's reply, in the member order the page received."""
    reply = shell.invoke("get_backend_info", timeout=60)
    assert reply["ok"], reply
    return reply["value"]


def get_health(info: dict, token: str | None) -> int:
    return get(info, "/health", token)[0]


def test_backend_info_reply_keeps_the_record_member_order(shell):
    assert list(backend_info(shell)) == ["host", "port", "token", "pid"]


def test_backend_info_names_the_started_backend(shell):
    info = backend_info(shell)
    assert info["host"] == "127.0.0.1"
    runtime = json.loads((shell.data_dir / "backend-runtime.json").read_text())
    assert runtime == info
    # The address and token are the live backend's: it answers with the token only.
    assert get_health(info, info["token"]) == 200
    assert get_health(info, None) == 401
    assert get_health(info, info["token"] + "x") == 401
    # The shell holds the backend's address a moment before it logs that the backend is ready.
    shell.wait_for_log_event("backend_ready")
    assert shell.log_events("sidecar_spawned")


def test_killed_backend_is_restarted_and_the_page_told(shell):
    old = backend_info(shell)
    shell.driver.execute_script(
        "window.__restoredEvents = [];"
        "window.__TESSAVO__.listen('backend-restored', (p) => window.__restoredEvents.push(p));")
    os.kill(old["pid"], signal.SIGKILL)
    payloads = wait_until(
        lambda: shell.driver.execute_script("return window.__restoredEvents.length ? window.__restoredEvents : null"),
        timeout=20, what="backend-restored in the page")
    assert payloads == [None]
    new = backend_info(shell)
    assert new["pid"] != old["pid"]
    assert new["token"] != old["token"]
    assert get_health(new, new["token"]) == 200
    died = shell.log_events("sidecar_died")
    assert [line["fields"] for line in died] == [{"exit_code": -signal.SIGKILL}]
    restarted = shell.log_events("sidecar_restarted")
    assert [line["fields"] for line in restarted] == [{"attempt": 1}]


@pytest.mark.parametrize(
    "backend, error",
    [
        ("/nonexistent/tessavo-backend", "No such file or directory (os error 2)"),
        ("/tmp", "Permission denied (os error 13)"),
    ],
)
def test_unspawnable_backend_shows_the_box_and_exits_with_1(run_shell, backend, error):
    shell = run_shell(env={"TESSAVO_BACKEND": backend})
    box = wait_for_message_box("Tessavo could not start", env=shell.env, timeout=30)
    assert shell.process.poll() is None, "the process must wait for the box"
    dismiss_message_box(box, env=shell.env)
    assert shell.wait(30) == 1
    lines = shell.log_events()
    events = [line["event"] for line in lines]
    spawn_failed = events.index("sidecar_spawn_failed")
    startup_failed = events.index("startup_failed")
    assert spawn_failed < startup_failed < events.index("app_quit", startup_failed)
    assert events.count("app_quit") == 1, events
    assert lines[spawn_failed]["fields"] == {"backend": f"sidecar:{backend}", "error": error}
    assert lines[startup_failed]["fields"] == {
        "message": f"Failed to start the backend (sidecar:{backend}): {error}"}
    assert "sidecar_spawned" not in events
    assert not (shell.crash_dir / "session.lock").exists()
    # The failed start still left its header in backend.log.
    assert "--- backend start " in (shell.log_dir / "backend.log").read_text()


def test_termination_signal_ends_the_process_while_the_failure_box_is_open(run_shell):
    shell = run_shell(env={"TESSAVO_BACKEND": "/nonexistent/tessavo-backend"})
    box = wait_for_message_box("Tessavo could not start", env=shell.env, timeout=30)

    os.kill(shell.pid, signal.SIGTERM)

    # The start failed, so the process still ends with that failure's code.
    assert shell.wait(30) == 1
    assert not windows_titled(shell.env["DISPLAY"], None, "Tessavo could not start"), box
    events = [line["event"] for line in shell.log_events()]
    assert events.count("app_quit") == 1, events
    assert not (shell.crash_dir / "session.lock").exists()
