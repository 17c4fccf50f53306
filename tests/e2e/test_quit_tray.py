"""Quitting through the tray, driven over D-Bus the way a desktop panel does: the shell
stops both children quietly, removes its session lock and exits with code 0."""

import json
import time

from support.harness import descendants, place_standin_engine, running, wait_until


def assert_quit_log(events):
    names = [e["event"] for e in events]
    assert "app_quit" in names, names
    assert names.count("app_quit") == 1, names[-5:]
    assert names[-1] == "app_quit", names[-5:]
    assert "sidecar_died" not in names and "engine_died" not in names, names


def test_quit_from_the_tray_exits_cleanly(run_shell, sni_watcher, scratch):
    shell = run_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    shell.wait_for_log_event("sidecar_spawned", timeout=30)
    children = wait_until(lambda: descendants(shell.pid), timeout=10, what="the backend child")
    assert (scratch.crash_dir / "session.lock").exists()

    item.click_menu_entry("Quit", expect_exit=True)
    assert shell.wait(timeout=30) == 0

    assert_quit_log(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    wait_until(lambda: not any(running(pid) for pid in children), timeout=5,
               what="the children to end")


def test_quit_with_a_running_engine_stops_it_without_a_report(launch_shell, sni_watcher, scratch):
    place_standin_engine(scratch)
    shell = launch_shell()
    item = sni_watcher.wait_for_item(timeout=30)
    started = shell.invoke("start_engine")
    assert started["ok"], started
    engine_pid = json.loads((scratch.data_dir / "engine-runtime.json").read_text())["pid"]
    children = descendants(shell.pid)
    assert engine_pid in children and len(children) >= 2, children

    item.click_menu_entry("Quit", expect_exit=True)
    shell.wait_ended(timeout=30)

    # A watcher pass after the kill would have reported a death by now.
    time.sleep(2.5)
    assert_quit_log(shell.log_events())
    assert not (scratch.crash_dir / "session.lock").exists()
    assert not scratch.crash_reports()
    assert not (scratch.data_dir / "engine-runtime.json").exists()
    for pid in children:
        assert not running(pid), f"child {pid} still running"
