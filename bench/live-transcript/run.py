#!/usr/bin/env python3
"""Live-transcript benchmark: the real window while the stand-in recorder streams live
lines into the open transcript box (default 5,000 lines at 20 a second).

The page records the time between animation frames (requestAnimationFrame) and, where
WebKit offers them, long main-thread tasks (PerformanceObserver "longtask"); otherwise the
longest frame gap stands for the longest task. A baseline of the same window with the
recorder idle is taken first in the same run, and the streaming figures are given in
thirds (early, middle, late) so that growth with the transcript's length shows. Every
second the box is checked to still stick to the bottom.

With --vs OTHER_BINARY (say, an older build) the two run in turn, start by start
(A B A B …, --runs pairs), and the streaming figures are compared pair by pair: the
ratios A/B with their median and spread.

    python3 bench/live-transcript/run.py [--lines 5000] [--rate 20] [--baseline 10]
                                         [--vs OTHER_BINARY] [--runs 3]

Needs build/tessavo (scripts/build) and Debian's python3 with python3-gi.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    Xvfb,
    shell_binary,
    shell_environment,
    start_shell,
    wait_until,
)

COLLECT = """
window.__bench = { frames: [], tasks: [], longtaskSupported: false, mark: 0 };
let last = null;
const tick = (now) => {
  if (last !== null) window.__bench.frames.push([now, now - last]);
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
if ((PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
  window.__bench.longtaskSupported = true;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.tasks.push([entry.startTime, entry.duration]);
  }).observe({ entryTypes: ["longtask"] });
}
"""

STUCK = """
const box = document.querySelector('[data-testid=live-transcript]');
if (!box) return null;
return { rows: Number(box.dataset.lines ?? box.querySelectorAll('[data-seq]').length),
         below: box.scrollHeight - box.scrollTop - box.clientHeight };
"""


def control(info: dict, path: str, body) -> None:
    request = urllib.request.Request(f"http://{info['host']}:{info['port']}{path}", method="POST",
                                     data=json.dumps(body).encode(), headers={
                                         "Authorization": "Bearer " + info["token"],
                                         "Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def summary(name: str, frames: list[float]) -> dict:
    return {"part": name, "frames": len(frames), "median_ms": statistics.median(frames),
            "p95_ms": percentile(frames, 0.95), "max_ms": max(frames),
            "over_16.7ms": sum(f > 16.7 for f in frames), "over_50ms": sum(f > 50 for f in frames)}


def measure(binary: Path, args: argparse.Namespace) -> dict:
    """One start of `binary`: the idle baseline, then the stream; the figures."""
    work = Path(tempfile.mkdtemp(prefix="live-transcript-bench-"))
    xvfb = Xvfb()
    bus = DbusSession()
    scratch = ScratchHome(work / "user")
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, work / "webdriver.log")
    try:
        session.wait_page_ready(timeout=40)
        driver = session.driver
        wait_until(lambda: driver.execute_script("return !!document.querySelector('[data-testid=record-bar]')"),
                   timeout=60, what="the record bar")
        runtime = scratch.data_dir / "backend-runtime.json"
        info = json.loads(runtime.read_text())
        control(info, "/__standin/recording", {"starting_ms": 0, "lines": [], "stop_ms": 0,
                                               "stream": {"count": args.lines, "per_second": args.rate,
                                                          "at_ms": 500}})
        driver.execute_script(COLLECT)
        time.sleep(args.baseline)
        started_at = driver.execute_script("return performance.now();")
        driver.click(driver.find("[data-testid=record-button]"))
        stream_s = args.lines / args.rate + 3
        deadline = time.monotonic() + stream_s + 30
        stuck_failures, checks, rows = 0, 0, 0
        while time.monotonic() < deadline:
            time.sleep(1)
            state = driver.execute_script(STUCK)
            if state is None:
                continue
            checks += 1
            rows = state["rows"]
            if state["below"] > 24:
                stuck_failures += 1
            if rows >= args.lines:
                break
        ended_at = driver.execute_script("return performance.now();")
        data = driver.execute_script("return window.__bench;")
    finally:
        session.close()
        bus.stop()
        xvfb.stop()

    frames = data["frames"]
    baseline = [delta for at, delta in frames if at < started_at]
    streaming = [(at, delta) for at, delta in frames if started_at <= at <= ended_at]
    third = (ended_at - started_at) / 3
    parts = [summary("idle baseline", baseline), summary("streaming, all", [d for _, d in streaming])]
    for index, name in enumerate(("streaming, first third", "streaming, middle third", "streaming, last third")):
        lo, hi = started_at + index * third, started_at + (index + 1) * third
        parts.append(summary(name, [d for at, d in streaming if lo <= at < hi]))
    tasks = [duration for at, duration in data["tasks"] if started_at <= at <= ended_at]
    longest = max(tasks) if tasks else max(d for _, d in streaming)
    return {
        "binary": str(binary),
        "lines_shown": rows, "lines_streamed": args.lines, "rate_per_s": args.rate,
        "stick_checks": checks, "stick_failures": stuck_failures,
        "longest_task_ms": longest,
        "longest_task_source": "longtask observer" if data["longtaskSupported"] else "longest frame gap",
        "p95_ratio_streaming_to_idle": parts[1]["p95_ms"] / parts[0]["p95_ms"],
        "median_ratio_streaming_to_idle": parts[1]["median_ms"] / parts[0]["median_ms"],
        "parts": parts,
    }


def goal_met(result: dict) -> bool:
    streaming = result["parts"][1]
    return (streaming["p95_ms"] <= 16.7 and result["longest_task_ms"] <= 50 and result["stick_failures"] == 0
            and result["lines_shown"] >= result["lines_streamed"])


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values):.3g} (min {min(values):.3g}, max {max(values):.3g})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=5000)
    parser.add_argument("--rate", type=int, default=20, help="lines a second")
    parser.add_argument("--baseline", type=float, default=10, help="seconds of idle baseline")
    parser.add_argument("--vs", type=Path, help="a second executable, run in turn with the first")
    parser.add_argument("--runs", type=int, default=3, help="pairs of starts with --vs")
    args = parser.parse_args()

    if not args.vs:
        result = measure(shell_binary(), args)
        print(json.dumps(result, indent=2))
        print("goal (p95 frame <= 16.7 ms, no task over 50 ms, stuck to the bottom):",
              "met" if goal_met(result) else "NOT met")
        return 0

    pairs = []
    for run in range(args.runs):
        pair = (measure(shell_binary(), args), measure(args.vs.resolve(), args))
        for name, result in zip("AB", pair):
            streaming = result["parts"][1]
            print(f"run {run + 1} {name}: p95 {streaming['p95_ms']:.1f} ms, median {streaming['median_ms']:.1f} ms,"
                  f" longest {result['longest_task_ms']:.0f} ms, stick failures {result['stick_failures']},"
                  f" lines {result['lines_shown']}/{result['lines_streamed']},"
                  f" goal {'met' if goal_met(result) else 'NOT met'}", flush=True)
        pairs.append(pair)
    print(f"A = {shell_binary()}\nB = {args.vs}")
    for figure, pick in (("streaming p95 frame (ms)", lambda r: r["parts"][1]["p95_ms"]),
                         ("streaming median frame (ms)", lambda r: r["parts"][1]["median_ms"]),
                         ("longest task (ms)", lambda r: r["longest_task_ms"]),
                         ("idle baseline p95 frame (ms)", lambda r: r["parts"][0]["p95_ms"])):
        a = [pick(first) for first, _ in pairs]
        b = [pick(second) for _, second in pairs]
        print(f"{figure}: A {spread(a)}; B {spread(b)}; A/B {spread([x / y for x, y in zip(a, b)])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
