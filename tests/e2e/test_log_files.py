"""Log files the shell must not let a child, another program, or what stands in a file's
place, turn against it: an engine that fails to start with lines of control characters adds
little to the shell log; a log that cannot be rotated stops growing; a log whose lock another
program holds holds up neither the shell nor the backend; a FIFO where a log or the session
lock should be never holds up the start; a file-size limit makes a log rotate, not end the
shell."""

import fcntl
import json
import os
import re
import resource
import shutil
import signal
import stat
from pathlib import Path

import pytest

from support.harness import (ShellSession, find_shell_pid, kill_tree,
                             open_session_watching_shell, place_standin_engine, start_driver,
                             stop_process, wait_until)

KIB = 1024
MIB = 1024 * KIB
FAILED_STARTS = 6
CONTROL_LINES = 15  # of 64 KiB each, printed by the stand-in engine before it exits
STACK_WRITTEN_BYTES = 4 * KIB


class ShellLogGrowth:
    """What the shell log and its previous file took on since the last look, across a
    rotation (which a start could cause once at most)."""

    def __init__(self, log_dir: Path):
        self.current = log_dir / "rust-shell.jsonl"
        self.previous = log_dir / "rust-shell.jsonl.1"
        self.seen = self._look()

    def _look(self):
        return {path: (path.stat().st_ino, path.stat().st_size) if path.exists() else (None, 0)
                for path in (self.current, self.previous)}

    def since_last_look(self) -> int:
        before, now = self.seen, self._look()
        self.seen = now
        (inode, size), (new_inode, new_size) = before[self.current], now[self.current]
        if new_inode == inode:
            return new_size - size
        # Rotated: the file looked at before is the previous one now.
        return now[self.previous][1] - size + new_size


def parses(line: str) -> bool:
    try:
        json.loads(line)
        return True
    except ValueError:
        return False


def shell_log_lines(log_dir: Path) -> list[dict]:
    lines = []
    for name in ("rust-shell.jsonl.1", "rust-shell.jsonl"):
        path = log_dir / name
        if path.exists():
            lines += [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    return lines


def test_failed_starts_of_an_engine_printing_control_characters_keep_the_shell_log_small(
        launch_shell, scratch):
    place_standin_engine(scratch)
    shell = launch_shell(env={"STANDIN_ENGINE_CONTROL_LINES": str(CONTROL_LINES)})
    growth = ShellLogGrowth(shell.log_dir)
    grown = 0
    for _ in range(FAILED_STARTS):
        reply = shell.invoke("start_engine", timeout=60)
        assert reply == {"ok": False, "error": "the built-in AI engine failed to start: "
                                               "it exited immediately at launch (code 1)"}, reply
        grown += growth.since_last_look()

    assert grown < 512 * KIB, f"the shell log grew by {grown} bytes"
    lines = shell_log_lines(shell.log_dir)
    assert [line for line in lines if line["event"] == "app_start"]
    failures = [line for line in lines if line["event"] == "engine_spawn_failed"]
    assert len(failures) == FAILED_STARTS
    for failure in failures:
        fields = failure["fields"]
        assert sorted(fields) == ["bin", "detail", "stack"]
        # The newest of the engine's last lines, cut as an engine line is quoted.
        assert fields["stack"].endswith("\x01" * 100 + "\u2026"), fields["stack"][-200:]
        assert len(json.dumps(fields["stack"], ensure_ascii=False)) <= STACK_WRITTEN_BYTES


BACKEND_FLOOD_BYTES = 16_000_000  # of lines of 200 bytes (backend/server.py), half per stream
BACKEND_FLOOD_LINES = 2 * (BACKEND_FLOOD_BYTES // 2 // 200)
# The two output pumps measure and write under the file's lock: the limit holds to the byte.
FULL_LOG_MOST = 10 * MIB
LEFT_OUT_NOTE = re.compile(r"--- (\d+) lines? left out: the log was full and could not be rotated ---")


def test_a_backend_log_that_cannot_rotate_stops_growing_and_counts_what_it_left_out(
        launch_shell, scratch):
    # A folder where the previous file goes: the rename that rotates the log is refused.
    refused = scratch.log_dir / "backend.log.1"
    (refused / "kept").mkdir(parents=True)
    shell = launch_shell(env={"STANDIN_OUTPUT_FLOOD_BYTES": str(BACKEND_FLOOD_BYTES)})
    log = shell.log_dir / "backend.log"
    sizes = []

    def full_and_still():
        sizes.append(log.stat().st_size if log.exists() else 0)
        return len(sizes) > 10 and sizes[-1] >= 10 * MIB - 200 and len(set(sizes[-10:])) == 1

    # Full, it stays as it is while the backend goes on printing (a tenth of a second apart).
    wait_until(full_and_still, timeout=60, interval=0.1, what="backend.log full and still")
    assert sizes[-1] <= FULL_LOG_MOST, sizes[-1]

    # Once it can rotate again, the lines come back after the count of those left out (the
    # page's polls make the backend print), and every line of the flood is either in the
    # two files or counted. A short line that still fits in the full file may come back
    # before that, after the count so far: the lines left out later are counted in a note
    # of their own.
    shutil.rmtree(refused)

    def accounted():
        text = "".join(path.read_text() for path in (refused, log) if path.is_file())
        left_out = [int(count) for count in LEFT_OUT_NOTE.findall(text)]
        kept = len(re.findall(r"^flood (?:out|err) \d{9} \.+\|$", text, re.MULTILINE))
        return left_out and kept + sum(left_out) >= BACKEND_FLOOD_LINES and (kept, left_out)

    kept, left_out = wait_until(accounted, timeout=60, interval=0.5, what="every flood line")
    assert all(count > 0 for count in left_out), left_out
    assert refused.stat().st_size <= FULL_LOG_MOST and log.stat().st_size <= FULL_LOG_MOST


def hold_lock(path: Path) -> int:
    """Takes the lock (flock) of `path`, a file (created when missing) or a folder, as another
    program would; closing the returned descriptor lets go of it."""
    fd = os.open(path, os.O_RDONLY if path.is_dir() else os.O_RDONLY | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


HELD_FLOOD_BYTES = 4_000_000
HELD_FLOOD_LINES = 2 * (HELD_FLOOD_BYTES // 2 // 200)
LOCKED_NOTE = re.compile(r"--- (\d+) lines? left out: another program held the log's lock ---")


def test_logs_another_program_holds_the_lock_of_hold_up_neither_the_shell_nor_the_backend(
        launch_shell, scratch):
    scratch.log_dir.mkdir(parents=True, exist_ok=True)
    backend_log = scratch.log_dir / "backend.log"
    fallback = scratch.log_dir / "frontend-fallback.jsonl"
    held = {path: hold_lock(path) for path in (backend_log, fallback)}
    # The backend pours out lines from its start, which its output pumps cannot write yet.
    shell = launch_shell(env={"STANDIN_OUTPUT_FLOOD_BYTES": str(HELD_FLOOD_BYTES)})
    info = shell.invoke("get_backend_info", timeout=60)
    assert info["ok"], info

    # The page's lines are answered at once, and wait: once the lock is let go of, they are
    # written, in order, with no further line.
    for number in range(3):
        line = json.dumps({"event": "while_held", "number": number})
        assert shell.invoke("append_frontend_log", {"line": line})["ok"]
    assert shell.invoke("backend_request", {"method": "GET", "path": "/health"})["ok"]
    assert fallback.read_bytes() == b""
    os.close(held.pop(fallback))

    def page_lines():
        lines = [json.loads(line) for line in fallback.read_text().split("\n") if line]
        return [line.get("number") for line in lines if line["event"] == "while_held"]

    wait_until(lambda: page_lines() == [0, 1, 2], timeout=10, what="the page's lines written")

    # Every line the backend printed is in its log once the lock is let go of, or, past
    # what the shell keeps for it meanwhile, counted.
    os.close(held.pop(backend_log))

    def accounted():
        text = backend_log.read_text()
        counted = sum(int(count) for count in LOCKED_NOTE.findall(text))
        kept = len(re.findall(r"^flood (?:out|err) \d{9} \.+\|$", text, re.MULTILINE))
        return kept + counted >= HELD_FLOOD_LINES

    wait_until(accounted, timeout=60, interval=0.5, what="every flood line written or counted")

    # With the shell log's lock held, the window still answers, and a termination signal
    # ends the shell while the lock is held still.
    held_log = hold_lock(scratch.log_dir / "rust-shell.jsonl")
    try:
        assert shell.driver.window_rect()["width"] > 0
        os.kill(shell.pid, signal.SIGTERM)
        shell.wait_ended(timeout=30)
    finally:
        os.close(held_log)


# Where a FIFO stands instead of a file; "crash" is the crash folder, "logs" the log folder.
FIFO_PLACES = [("logs", "rust-shell.jsonl"), ("logs", "backend.log"), ("crash", "session.lock")]


@pytest.mark.parametrize("folder,name", FIFO_PLACES, ids=[name for _, name in FIFO_PLACES])
def test_a_fifo_in_place_of_a_file_the_shell_writes_lets_the_window_open(launch_shell, scratch,
                                                                        folder, name):
    place = (scratch.log_dir if folder == "logs" else scratch.crash_dir) / name
    place.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(place)
    try:
        shell = launch_shell()
        info = shell.invoke("get_backend_info", timeout=60)
        assert info["ok"], info
        assert shell.invoke("recovery_info", {"lines": 5})["ok"]
        assert stat.S_ISFIFO(place.stat().st_mode), "the FIFO was replaced"
        # The other files are written as usual.
        if name != "backend.log":
            assert (shell.log_dir / "backend.log").read_text().startswith("--- backend start ")
        if name != "rust-shell.jsonl":
            assert shell.log_events("app_start")
    finally:
        # Nothing may open it after the test either (the evidence kept on failure copies
        # the log folder).
        place.unlink(missing_ok=True)


def signals_in(mask_line: str, signal_number: int) -> bool:
    """Whether a mask line of /proc/<pid>/status ("SigIgn:\t0000000001001000") holds the signal."""
    return bool(int(mask_line.split()[1], 16) >> (signal_number - 1) & 1)


def signal_disposition(pid: int, signal_number: int) -> str:
    """"ignored", "caught" or "default": what process `pid` does with the signal."""
    status = Path(f"/proc/{pid}/status").read_text().splitlines()
    masks = {line.split(":")[0]: line for line in status if line.startswith(("SigIgn", "SigCgt"))}
    if signals_in(masks["SigIgn"], signal_number):
        return "ignored"
    return "caught" if signals_in(masks["SigCgt"], signal_number) else "default"


def test_a_file_size_limit_rotates_the_logs_without_ending_the_shell(
        binary, make_env, scratch, xvfb, tmp_path):
    limit = 4 * MIB
    # The shell log and the page's fallback file are a few bytes short of the limit: the
    # first line of each passes it.
    scratch.log_dir.mkdir(parents=True, exist_ok=True)
    filler = json.dumps({"event": "filler", "level": "info", "source": "rust",
                         "ts": "2026-01-01T00:00:00.000Z"}) + "\n"
    filled = filler * ((limit - 64) // len(filler))
    for name in ("rust-shell.jsonl", "frontend-fallback.jsonl"):
        (scratch.log_dir / name).write_text(filled)
    # An engine that records how it finds its signals and ends (the stand-ins are Python,
    # which ignores SIGXFSZ by itself).
    record = tmp_path / "engine-signals"
    engine = tmp_path / "record-signals"
    engine.write_text(f"#!/bin/sh\ngrep -E '^Sig(Ign|Cgt):' /proc/$$/status > '{record}'\nexit 3\n")
    engine.chmod(0o755)

    env = make_env({"TESSAVO_ENGINE_BIN": str(engine)})
    driver_log = tmp_path / "webdriver.log"
    driver, url = start_driver(env, driver_log)
    session = None
    try:
        # The shell the driver starts inherits the limit.
        resource.prlimit(driver.pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        webdriver = open_session_watching_shell(url, binary, ["--automation"], driver.pid, driver_log)
        session = ShellSession(driver=webdriver, pid=find_shell_pid(driver.pid, binary),
                               scratch=scratch, env=env, display=xvfb.display,
                               driver_process=driver, driver_log=driver_log)
        session.wait_page_ready()
        info = session.invoke("get_backend_info", timeout=60)
        assert info["ok"], info
        assert session.alive()

        assert signal_disposition(session.pid, signal.SIGXFSZ) == "caught"
        # A program the shell starts meets the limit as it would without the shell.
        assert not session.invoke("start_engine", timeout=60)["ok"]
        engine_masks = record.read_text().splitlines()
        assert len(engine_masks) == 2, engine_masks
        assert not any(signals_in(line, signal.SIGXFSZ) for line in engine_masks), engine_masks

        # A write the limit refuses takes its file for full: the log rotates, the previous
        # file keeps what it had, whole, and the line goes into the fresh file.
        page_line = json.dumps({"event": "past_the_limit", "text": "f" * 9000})
        assert session.invoke("append_frontend_log", {"line": page_line})["ok"]
        for name, event in (("frontend-fallback.jsonl", "past_the_limit"),
                            ("rust-shell.jsonl", "engine_spawn_failed")):
            assert (scratch.log_dir / f"{name}.1").read_text() == filled, name
            text = (scratch.log_dir / name).read_text()
            assert text.endswith("\n") and len(text.encode()) <= limit, name
            lines = text.split("\n")[:-1]
            assert [line[:80] for line in lines if not parses(line)] == [], name
            assert event in [json.loads(line)["event"] for line in lines], name
    finally:
        if session is not None:
            session.close()
        else:
            kill_tree(driver.pid)
            stop_process(driver)
