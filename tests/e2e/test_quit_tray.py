"""Quitting through the tray, driven over D-Bus the way a desktop panel does: the shell
stops both children quietly, removes its session lock and exits with code 0."""

import json
import os
import time
from pathlib import Path

from support.harness import REPO_ROOT, child_pids, wait_until
from support.sni_watcher import SniWatcher

STANDIN_ENGINE = REPO_ROOT / "tests" / "fixtures" / "engine" / "ollama"


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        children = child_pids(todo.pop())
        found.extend(children)
        todo.extend(children)
    return found


def running(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def assert_quit_log(events):
    names = [e["event"] for e in events]
    assert "app_quit" in names, names
    tail = names[names.index("app_quit"):]
    assert tail.count("app_quit") >= 2, tail
    assert names[-1] == "app_quit", names[-5:]
    assert "sidecar_died" not in names and "engine_died" not in names, names


def test_quit_from_the_tray_exits_cleanly(run_shell, dbus_session, scratch):
    with SniWatcher(dbus_session.address) as watcher:
        shell = run_shell()
        item = watcher.wait_for_item(timeout=30)
        wait_until(lambda: any(e["event"] == "sidecar_spawned" for e in shell.log_events()),
                   timeout=30, what="the backend")
        children = wait_until(lambda: descendants(shell.pid), timeout=10, what="the backend child")
        assert (scratch.crash_dir / "session.lock").exists()

        item.click_menu_entry("Quit", expect_exit=True)
        assert shell.wait(timeout=30) == 0

    assert_quit_log(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    wait_until(lambda: not any(running(pid) for pid in children), timeout=5,
               what="the children to end")


def test_quit_with_a_running_engine_stops_it_without_a_report(launch_shell, dbus_session, scratch):
    engine_folder = scratch.data_dir / "engine"
    engine_folder.mkdir(parents=True, exist_ok=True)
    (engine_folder / "ollama").symlink_to(STANDIN_ENGINE)
    with SniWatcher(dbus_session.address) as watcher:
        shell = launch_shell()
        item = watcher.wait_for_item(timeout=30)
        started = shell.invoke("start_engine")
        assert started["ok"], started
        engine_pid = json.loads((scratch.data_dir / "engine-runtime.json").read_text())["pid"]
        children = descendants(shell.pid)
        assert engine_pid in children and len(children) >= 2, children

        item.click_menu_entry("Quit", expect_exit=True)
        wait_until(lambda: not shell.alive(), timeout=30, what="the shell to end")

    # A watcher pass after the kill would have reported a death by now.
    time.sleep(2.5)
    assert_quit_log(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    assert not list(scratch.crash_dir.glob("crash-*.json"))
    assert not (scratch.data_dir / "engine-runtime.json").exists()
    for pid in children:
        assert not running(pid), f"child {pid} still running"
