"""The shell's first start-up steps in the real executable: where it puts its folders,
the start line and the session lock, what the next start learns from a crash or a kill,
and acknowledging reports."""

from __future__ import annotations

import json
import os
import signal


def events(lines: list[dict]) -> list[str]:
    return [line["event"] for line in lines]


def test_start_logs_its_folders_and_app_start_and_holds_the_session_lock(shell, scratch):
    lines = shell.log_events()
    names = events(lines)
    assert names[:2] == ["app_paths_resolved", "app_start"]
    resolved = lines[0]
    assert resolved["level"] == "info" and resolved["source"] == "rust"
    assert resolved["fields"] == {
        "config_dir": str(scratch.data_dir),
        "log_dir": str(scratch.log_dir),
        "migrated_files": None,
        "source": "native",
    }
    assert lines[1]["fields"] == {"version": "3.0.3"}

    lock = json.loads((scratch.crash_dir / "session.lock").read_text())
    assert lock["pid"] == shell.pid
    assert shell.invoke("crash_state") == {
        "ok": True, "value": {"crashed": False, "reports": 0, "last_kind": None}}


def test_legacy_files_are_migrated_on_first_start(launch_shell, scratch):
    legacy = scratch.root / "config" / "tessavo"
    (legacy / "logs").mkdir(parents=True)
    (legacy / "config.json").write_text('{"legacy": true}')
    (legacy / "usage-stats.json").write_text("{}")
    (legacy / "logs" / "backend.log").write_text("old backend output\n")

    session = launch_shell()

    assert (scratch.data_dir / "config.json").read_text() == '{"legacy": true}'
    assert (scratch.data_dir / "usage-stats.json").read_text() == "{}"
    assert (scratch.log_dir / "backend.log").read_text().startswith("old backend output\n")
    resolved = session.log_events("app_paths_resolved")[0]
    assert resolved["fields"]["source"] == "native_migrated"
    assert resolved["fields"]["migrated_files"] == 2


def test_killed_shell_is_reported_as_unclean_shutdown_at_the_next_start(launch_shell, scratch):
    first = launch_shell()
    os.kill(first.pid, signal.SIGKILL)
    first.wait_ended()
    assert (scratch.crash_dir / "session.lock").exists()

    second = launch_shell()

    assert second.invoke("crash_state")["value"] == {
        "crashed": True, "reports": 0, "last_kind": "unclean_shutdown"}
    names = events(second.log_events())
    warning = names.index("previous_crash_detected")
    assert names.index("app_start", warning) > warning
    assert json.loads((scratch.crash_dir / "session.lock").read_text())["pid"] == second.pid


def test_fatal_signal_leaves_a_panic_report_that_the_next_start_counts(launch_shell, scratch):
    first = launch_shell()
    os.kill(first.pid, signal.SIGSEGV)
    first.wait_ended()

    reports = scratch.crash_reports()
    assert len(reports) == 1
    report = json.loads(reports[0].read_text())
    assert report["kind"] == "panic"
    assert (report["os"], report["arch"], report["app_version"]) == ("linux", "x86_64", "3.0.3")
    assert report["detail"]["message"].startswith("fatal signal SIGSEGV")
    panics = first.log_events("panic")
    assert len(panics) == 1 and panics[0]["level"] == "error"

    second = launch_shell()
    expected = {"crashed": True, "reports": 1, "last_kind": "panic"}
    assert second.invoke("crash_state")["value"] == expected

    # Acknowledging renames the report; this start's crash state stays as it was.
    assert second.invoke("acknowledge_crash") == {"ok": True, "value": None}
    assert sorted(p.name for p in scratch.crash_dir.glob("crash-*")) == [reports[0].name + ".ack"]
    assert second.invoke("crash_state")["value"] == expected
