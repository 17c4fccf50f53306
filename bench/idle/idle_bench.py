#!/usr/bin/env python3
"""Idle benchmark: how much of a core the window's web process uses while the frame is
connected and nothing happens, and how long a batch of bridge calls takes then.

Each start gets fresh per-user folders and the stand-in backend. Once the page reports
"connected" and has settled (the stores' first loads done; what is left is the
recorder's status poll and the board's refresh), the web process's CPU time (user + system, from
/proc/<pid>/stat) is read over a fixed window; then the page times batches of
`crash_state` calls (a command that answers at once) end to end, so the bridge's cost
is measured with the page's whole-millisecond clock. With --vs, a second executable
(say, an older build) runs in turn with the first, start by start, and the ratios are
printed pair by pair.

Goal: under 2 % of a core for the idle web process.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    Xvfb,
    shell_environment,
    start_shell,
    wait_until,
    web_process,
)

GOAL_PERCENT = 2.0
TICKS = os.sysconf("SC_CLK_TCK")

TIME_CALLS = """
const [batch, done] = arguments;
(async () => {
  const start = performance.now();
  for (let i = 0; i < batch; i++) await window.__TESSAVO__.invoke("crash_state", {});
  done(performance.now() - start);
})();
"""


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(binary: Path, xvfb: Xvfb, bus: DbusSession, settle: float, window: float, batch: int) -> dict:
    folder = Path(tempfile.mkdtemp(prefix="tessavo-idle-"))
    scratch = ScratchHome(folder / "user")
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch, xvfb.display,
                          folder / "webdriver.log")
    try:
        session.wait_page_ready(timeout=60)
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelector('[data-connection]')?.getAttribute('data-connection');") == "connected",
            timeout=60, what="the connected frame")
        web = web_process(session.pid)
        time.sleep(settle)
        before, start = cpu_seconds(web), time.monotonic()
        time.sleep(window)
        used, elapsed = cpu_seconds(web) - before, time.monotonic() - start
        calls_ms = session.driver.execute_async_script(TIME_CALLS, batch, timeout=120)
        return {"idle_percent": 100 * used / elapsed, "call_ms": calls_ms / batch}
    finally:
        session.close()


def summary(values: list[float]) -> str:
    return f"median {statistics.median(values):8.3f}  (min {min(values):.3f}, max {max(values):.3f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=REPO / "build" / "tessavo")
    parser.add_argument("--vs", type=Path, help="a second executable, measured in turn with the first")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "5")))
    # Once connected, every screen's store loads its data: several seconds of work that is
    # start-up, not idle.
    parser.add_argument("--settle", type=float, default=15.0, help="seconds after connecting before measuring")
    parser.add_argument("--window", type=float, default=10.0, help="seconds of idle CPU measured")
    parser.add_argument("--batch", type=int, default=200, help="bridge calls per timed batch")
    args = parser.parse_args()

    binaries = {"A": args.binary.resolve()}
    if args.vs:
        binaries["B"] = args.vs.resolve()
    for name, path in binaries.items():
        print(f"{name}: {path}")
    xvfb, bus = Xvfb(), DbusSession()
    results = {name: [] for name in binaries}
    try:
        for run in range(args.runs):
            for name, path in binaries.items():
                result = measure(path, xvfb, bus, args.settle, args.window, args.batch)
                results[name].append(result)
                print(f"run {run + 1} {name}: idle web process {result['idle_percent']:6.2f} % of a core, "
                      f"bridge call {result['call_ms']:.3f} ms", flush=True)
    finally:
        bus.stop()
        xvfb.stop()

    for name in binaries:
        print(f"{name} idle web process, % of a core: {summary([r['idle_percent'] for r in results[name]])}")
        print(f"{name} bridge call, ms:               {summary([r['call_ms'] for r in results[name]])}")
    if "B" in results:
        pairs = list(zip(results["A"], results["B"]))
        print(f"B/A bridge call time, pair by pair:  {summary([b['call_ms'] / a['call_ms'] for a, b in pairs])}")
        print(f"B-A idle % of a core, pair by pair:  "
              f"{summary([b['idle_percent'] - a['idle_percent'] for a, b in pairs])}")
    idle = statistics.median(r["idle_percent"] for r in results["A"])
    print(f"goal: A's idle web process under {GOAL_PERCENT} % of a core: {'met' if idle < GOAL_PERCENT else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
