#!/usr/bin/env python3
"""Live-transcript benchmark: the real window while the stand-in recorder streams live
lines into the open transcript box (default 5,000 lines at 20 a second).

The page records the time between animation frames (requestAnimationFrame). A baseline of
the same window with the recorder idle is taken first in the same start, and the stream is
judged against it rather than against an ideal 60 fps: the page's clock ticks in whole
milliseconds and a busy machine drops frames of its own, so a perfect frame reads 16 or
17 ms and the idle window already has some slow ones. The figures are the share of frames
over 25 ms (one and a half frames: a frame visibly missed) and the longest gap between two
frames after the recording's first second (which starts the recorder and opens the
transcript). The stream is also given in thirds (early, middle, late) so that growth with
the transcript's length shows, and every frame over 25 ms with its time. Every second the
page itself checks that the box still sticks to the bottom.

Goal: no larger share of frames over 25 ms while streaming than at idle, no gap over
50 ms after the first second, every line shown and the box stuck to the bottom.

With --vs OTHER_BINARY (say, a build of an older commit) the two run in turn, start by
start (A B A B …, --runs pairs), and the figures are compared pair by pair: the ratios
A/B with their median and spread.

    python3 bench/live-transcript/run.py [--lines 5000] [--rate 20] [--baseline SECONDS]
                                         [--vs OTHER_BINARY] [--runs 3]

Needs build/tessavo (scripts/build) and Debian's python3 with python3-gi.
"""

from __future__ import annotations

import argparse
import bisect
import json
import operator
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
window.__bench = { frames: [], changes: [], checks: 0, stuckFailures: 0, rows: 0 };
// When the page changed (a poll reply drawn, the clock ticking) and where: the observer is
// told at the end of the task that changed it, so each stamp falls in the frame that drew
// it. Each change is stamped with a bit per area it touched (the selectors given, in order).
const areas = arguments[0];
new MutationObserver((records) => {
  let touched = 0;
  for (const record of records) {
    const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
    const area = areas.findIndex((selector) => node?.closest(selector));
    touched |= 1 << (area < 0 ? areas.length : area);
  }
  window.__bench.changes.push([performance.now(), touched]);
}).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
let last = null;
const tick = (now) => {
  if (last !== null) window.__bench.frames.push([now, now - last]);
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
// Once a second, from within the page (a WebDriver call of its own each second would weigh
// on the streaming frames and not on the idle ones): is the box still stuck to the bottom?
setInterval(() => {
  const box = document.querySelector('[data-testid=live-transcript]');
  if (!box) return;
  const bench = window.__bench;
  bench.checks++;
  bench.rows = Number(box.dataset.lines ?? box.querySelectorAll('[data-seq]').length);
  if (box.scrollHeight - box.scrollTop - box.clientHeight > 24) bench.stuckFailures++;
}, 1000);
"""

# Where a change was made, most specific first: the transcript box sits in the record bar.
AREAS = {"transcript": "[data-testid=live-transcript]", "badge": "[data-testid=recording-badge]",
         "record bar": "[data-testid=record-bar]"}
AREA_NAMES = [*AREAS, "elsewhere"]

SLOW_MS = 25  # one and a half frames at 60 fps: a frame visibly missed
GAP_GOAL_MS = 50
SETTLE_MS = 1000  # the recording's first second: the recorder starts, the transcript opens

PROGRESS = "return window.__bench.rows;"
# A real recorder's meters move all the time, so the badge in the header changes with
# nearly every poll reply, as the transcript does (a new reading every 100 ms, seven in turn).
LEVELS = {"input": [0.31, 0.27, 0.44, 0.18, 0.36, 0.05, 0.22], "system": [0.12, 0.09, 0.2, 0.03, 0.15, 0.11, 0.07]}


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
    slow = sum(f > SLOW_MS for f in frames)
    return {"part": name, "frames": len(frames), "median_ms": statistics.median(frames),
            "p95_ms": percentile(frames, 0.95), "max_ms": max(frames),
            f"over_{SLOW_MS}ms": slow, f"share_over_{SLOW_MS}ms": slow / len(frames),
            f"over_{GAP_GOAL_MS}ms": sum(f > GAP_GOAL_MS for f in frames)}


def areas_changed(changes: list[list[float]], start: float, end: float) -> list[str]:
    """The names of the areas changed in (start, end]; `changes` are [stamp, area bits]
    sorted by stamp."""
    stamp = operator.itemgetter(0)
    first = bisect.bisect_right(changes, start, key=stamp)
    last = bisect.bisect_right(changes, end, key=stamp)
    bits = 0
    for _, touched in changes[first:last]:
        bits |= int(touched)
    return [name for bit, name in enumerate(AREA_NAMES) if bits & (1 << bit)]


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
        control(info, "/__standin/recording", {"starting_ms": 0, "lines": [], "stop_ms": 0, "levels": LEVELS,
                                               "stream": {"count": args.lines, "per_second": args.rate,
                                                          "at_ms": 500}})
        driver.execute_script(COLLECT, list(AREAS.values()))
        time.sleep(args.baseline)
        started_at = driver.execute_script("return performance.now();")
        driver.click(driver.find("[data-testid=record-button]"))
        stream_s = args.lines / args.rate + 3
        # Asked rarely, and only once the stream should be nearly over, for the same reason.
        time.sleep(max(0.0, stream_s - 5))
        deadline = time.monotonic() + 35
        while time.monotonic() < deadline and driver.execute_script(PROGRESS) < args.lines:
            time.sleep(1)
        ended_at = driver.execute_script("return performance.now();")
        data = driver.execute_script("return window.__bench;")
    finally:
        session.close()
        bus.stop()
        xvfb.stop()

    frames = data["frames"]
    rows, checks, stuck_failures = data["rows"], data["checks"], data["stuckFailures"]
    # A frame belongs to the part in which it ended.
    baseline = [delta for at, delta in frames if at < started_at]
    settled = started_at + SETTLE_MS
    streaming = [(at, delta) for at, delta in frames if settled <= at <= ended_at]
    third = (ended_at - settled) / 3
    parts = [summary("idle baseline", baseline),
             summary("streaming, after its first second", [d for _, d in streaming])]
    # Which frames the slow ones are tells the page's own work from the engine's and the
    # machine's. A change is made by a task between two frames (the reply drawn, the view
    # scrolled) and painted in the next frame, after its animation-frame stamp: so the
    # frame in which the change was made and the frame after it carry the page's work.
    changes = sorted(data["changes"])
    touched = [areas_changed(changes, at - delta, at) for at, delta in streaming]
    kinds = ["made" if areas else "painted" if index and touched[index - 1] else "neither"
             for index, areas in enumerate(touched)]
    for kind, name in (("made", "streaming, frames in which the page changed"),
                       ("painted", "streaming, frames that painted a change"),
                       ("neither", "streaming, other frames")):
        parts.append(summary(name, [d for (_, d), k in zip(streaming, kinds) if k == kind]))
    # The frames in which the page changed, by what changed in them: one part per set of
    # areas that changed together in a frame.
    by_areas: dict[str, list[float]] = {}
    for (_, delta), areas in zip(streaming, touched):
        if areas:
            by_areas.setdefault(" + ".join(areas), []).append(delta)
    for index, name in enumerate(("streaming, first third", "streaming, middle third", "streaming, last third")):
        lo, hi = settled + index * third, settled + (index + 1) * third
        parts.append(summary(name, [d for at, d in streaming if lo <= at < hi]))
    first_second = [d for at, d in frames if started_at <= at < settled]
    longest_at, longest_gap = max(streaming, key=lambda frame: frame[1])
    return {
        "binary": str(binary),
        "lines_shown": rows, "lines_streamed": args.lines, "rate_per_s": args.rate,
        "stick_checks": checks, "stick_failures": stuck_failures,
        "idle_share_slow": parts[0][f"share_over_{SLOW_MS}ms"],
        "streaming_share_slow": parts[1][f"share_over_{SLOW_MS}ms"],
        "longest_gap_ms": longest_gap,
        "longest_gap_at_s": round((longest_at - started_at) / 1000, 2),
        "longest_gap_first_second_ms": max(first_second, default=0),
        "idle_longest_gap_ms": parts[0]["max_ms"],
        "parts": parts,
        "changed_by_areas": {areas: summary(areas, deltas) for areas, deltas in
                             sorted(by_areas.items(), key=lambda item: -len(item[1]))},
        # When the slow frames came, in seconds from the click on record: a pattern (say,
        # one every 5 s) points at the periodic work behind them.
        f"frames_over_{SLOW_MS}ms_at_s": [
            [round((at - started_at) / 1000, 2), delta] for at, delta in frames
            if at >= started_at and delta > SLOW_MS],
    }


def goal_met(result: dict) -> bool:
    return (result["streaming_share_slow"] <= result["idle_share_slow"]
            and result["longest_gap_ms"] <= GAP_GOAL_MS and result["stick_failures"] == 0
            and result["lines_shown"] >= result["lines_streamed"])


def slow_of(part: dict) -> str:
    return f"{part[f'over_{SLOW_MS}ms']} of {part['frames']}"


def one_line(result: dict) -> str:
    by_areas = ", ".join(f"{areas} {slow_of(part)}" for areas, part in result["changed_by_areas"].items())
    return (f"frames over {SLOW_MS} ms: idle {result['idle_share_slow']:.2%}, streaming"
            f" {result['streaming_share_slow']:.2%}; longest gap after the first second"
            f" {result['longest_gap_ms']:.0f} ms at {result['longest_gap_at_s']} s"
            f" (idle {result['idle_longest_gap_ms']:.0f} ms); slow frames in which the page changed"
            f" {slow_of(result['parts'][2])} ({by_areas}), that painted a change {slow_of(result['parts'][3])},"
            f" others {slow_of(result['parts'][4])};"
            f" stick failures {result['stick_failures']}; lines {result['lines_shown']}/{result['lines_streamed']};"
            f" goal {'met' if goal_met(result) else 'NOT met'}")


def pooled(results: list[dict]) -> dict:
    """The runs of one executable as one long run: slow frames and frames summed, so that
    the shares compare over all the frames, not run by run."""
    def share(index: int) -> float:
        frames = sum(result["parts"][index]["frames"] for result in results)
        return sum(result["parts"][index][f"over_{SLOW_MS}ms"] for result in results) / max(1, frames)

    return {"idle_share_slow": share(0), "streaming_share_slow": share(1),
            "longest_gap_ms": max(result["longest_gap_ms"] for result in results),
            "stick_failures": sum(result["stick_failures"] for result in results),
            "lines_shown": min(result["lines_shown"] for result in results),
            "lines_streamed": results[0]["lines_streamed"]}


def pooled_line(results: list[dict]) -> str:
    whole = pooled(results)
    runs_met = sum(goal_met(result) for result in results)
    runs = f"{len(results)} run{'s' if len(results) != 1 else ''}"
    return (f"over its {runs}: frames over {SLOW_MS} ms idle {whole['idle_share_slow']:.3%},"
            f" streaming {whole['streaming_share_slow']:.3%}; longest gap {whole['longest_gap_ms']:.0f} ms;"
            f" goal met in {runs_met} of {runs}, over all of them"
            f" {'met' if goal_met(whole) else 'NOT met'}")


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values):.3g} (min {min(values):.3g}, max {max(values):.3g})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=5000)
    parser.add_argument("--rate", type=int, default=20, help="lines a second")
    parser.add_argument("--baseline", type=float,
                        help="seconds of idle baseline (default: as long as the stream)")
    parser.add_argument("--vs", type=Path, help="a second executable, run in turn with the first")
    parser.add_argument("--runs", type=int, default=3, help="pairs of starts with --vs")
    args = parser.parse_args()
    # A slow frame is rare at idle (about one in 1,000 to 2,000), so a short baseline often
    # has none and one slow streaming frame then reads as worse than idle: both shares are
    # counted over as many frames.
    if args.baseline is None:
        args.baseline = args.lines / args.rate

    if not args.vs:
        result = measure(shell_binary(), args)
        print(json.dumps(result, indent=2))
        print(one_line(result))
        return 0

    pairs = []
    for run in range(args.runs):
        pair = (measure(shell_binary(), args), measure(args.vs.resolve(), args))
        for name, result in zip("AB", pair):
            print(f"run {run + 1} {name}: {one_line(result)}", flush=True)
        pairs.append(pair)
    print(f"A = {shell_binary()}\nB = {args.vs}")
    runs_of = {"A": [first for first, _ in pairs], "B": [second for _, second in pairs]}
    for figure, pick in ((f"idle: share of frames over {SLOW_MS} ms", lambda r: r["idle_share_slow"]),
                         (f"streaming: share of frames over {SLOW_MS} ms", lambda r: r["streaming_share_slow"]),
                         ("streaming: longest gap after the first second (ms)", lambda r: r["longest_gap_ms"]),
                         ("streaming: p95 frame (ms)", lambda r: r["parts"][1]["p95_ms"])):
        a = [pick(result) for result in runs_of["A"]]
        b = [pick(result) for result in runs_of["B"]]
        ratios = [x / y for x, y in zip(a, b) if y]
        print(f"{figure}: A {spread(a)}; B {spread(b)}" + (f"; A/B {spread(ratios)}" if ratios else ""))
    for name, results in runs_of.items():
        print(f"{name} {pooled_line(results)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
