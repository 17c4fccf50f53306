"""A backend and an engine that each print 40 MB while the shell runs: their logs rotate
and stay within their limit to the byte, no line is cut in two, and the shell's own lines survive in its log
because only a few of the engine's lines a minute are copied there."""

import json
import re

from support.harness import place_standin_engine, wait_until

FLOOD_BYTES = 40_000_000
MIB = 1024 * 1024
# The stand-ins' flood lines (backend/server.py, tests/fixtures/engine/ollama): whole only
# with their number and every dot up to the closing bar.
BACKEND_FLOOD_LINE = re.compile(r"flood (out|err) (\d{9}) \.+\|")
ENGINE_FLOOD_LINE = re.compile(
    r'time=\S+ level=ERROR source=flood\.go:1 msg="flood (out|err) (\d{9})" detail=\.+\|')
ENGINE_DETAIL_CHARS = 1000


def log_pair(log_dir, name):
    """The previous file and the log itself, oldest first."""
    return [log_dir / f"{name}.1", log_dir / name]


def flood_done(log_dir, name):
    """Both streams have written their last line into the log."""
    return sum(path.read_bytes().count(b"flood done\n")
               for path in log_pair(log_dir, name) if path.exists()) == 2


def lines_of(paths):
    for path in paths:
        if path.exists():
            yield from path.read_text(encoding="utf-8", errors="replace").splitlines()


def shell_log_lines(log_dir):
    return [json.loads(line) for line in lines_of(log_pair(log_dir, "rust-shell.jsonl"))]


def sizes(log_dir, name):
    return [path.stat().st_size if path.exists() else 0 for path in log_pair(log_dir, name)]


def newest_flood_lines(log_dir, name, pattern):
    """The newest line number of each stream in the log and its previous file, once every
    line that holds a piece of a flood line has been found whole."""
    newest = {}
    for line in lines_of(log_pair(log_dir, name)):
        if "flood" in line or line.startswith(".") or line.endswith("|"):
            if line == "flood done":
                continue
            match = pattern.fullmatch(line)
            assert match, f"{name}: cut line {line[:120]!r}"
            newest[match[1]] = max(newest.get(match[1], 0), int(match[2]))
    return newest


def test_chatty_children_leave_bounded_logs_and_keep_the_shells_own_lines(launch_shell, scratch):
    place_standin_engine(scratch)
    shell = launch_shell(env={"STANDIN_OUTPUT_FLOOD_BYTES": str(FLOOD_BYTES),
                              "STANDIN_ENGINE_FLOOD_BYTES": str(FLOOD_BYTES)})
    assert shell.invoke("start_engine")["ok"]
    logs = shell.log_dir
    wait_until(lambda: flood_done(logs, "backend.log") and flood_done(logs, "engine.log"),
               timeout=60, interval=0.5, what="both floods in their logs")
    # The engine's pumps end with it and count the lines they left out of the shell log.
    assert shell.invoke("stop_engine")["ok"]
    wait_until(lambda: [line for line in shell_log_lines(logs) if line["event"] == "engine_log_suppressed"],
               timeout=10, what="engine_log_suppressed logged")

    figures = {name: sizes(logs, name) for name in ("backend.log", "engine.log", "rust-shell.jsonl")}
    # Each pump measures and writes under the file's lock: the limit holds to the byte.
    for name in ("backend.log", "engine.log", "rust-shell.jsonl"):
        previous, current = figures[name]
        assert current <= 10 * MIB and previous <= 10 * MIB, figures
    # The backend prints 100,000 lines on each stream; the last ones are kept.
    assert newest_flood_lines(logs, "backend.log", BACKEND_FLOOD_LINE) == {"out": 99_999, "err": 99_999}
    newest = newest_flood_lines(logs, "engine.log", ENGINE_FLOOD_LINE)
    assert set(newest) == {"out", "err"}

    shell_lines = shell_log_lines(logs)
    assert [line for line in shell_lines if line["event"] == "app_start"], figures
    copied = [line for line in shell_lines if line["event"] == "engine_log"]
    counted = [line for line in shell_lines if line["event"] == "engine_log_suppressed"]
    # Twenty a minute: the test takes less than two.
    assert 0 < len(copied) <= 40, len(copied)
    assert all(len(line["fields"]["detail"]) <= ENGINE_DETAIL_CHARS + 1 for line in copied)
    assert all(line["source"] == "rust" and line["level"] == "warn" for line in counted)
    # Every flood line of the engine was either copied or counted: up to the newest number
    # of each stream, at least that many lines were seen.
    flood_lines = sum(number + 1 for number in newest.values())
    assert len(copied) + sum(line["fields"]["count"] for line in counted) >= flood_lines
