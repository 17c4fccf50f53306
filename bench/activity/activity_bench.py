#!/usr/bin/env python3
"""Activity panel benchmark: how long the panel takes to show its figures, and how many
bytes the page receives for them, against the stand-in backend holding its seeded
sessions and holding 2,000 (the panel reads every session to sum their length and words).

One shell runs under Xvfb; the stand-in's session list is padded and shrunk between
rounds (POST /__standin/sessions/fill), so the two cases alternate, small and large, in
every round. A round opens the board, then the panel through the "More" menu; the page
notes the time of the click on "Metrics" and the time the session count reaches the
expected figure (performance.now(), whole milliseconds). Bytes are the bodies of the
panel's two reads (GET /metrics and GET /sessions), which it repeats every 3 s while open.
Prints each round, then medians, spread (min to max) and the ratio large / small.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import DbusSession, ScratchHome, Xvfb, shell_environment, start_shell, wait_until  # noqa: E402
from support.page import click_nav, go_to_board  # noqa: E402
from support.standin import StandinClient  # noqa: E402


# Notes the click on the menu's "Metrics" item and the moment "Sessions recorded" reads
# the wanted count.
WATCH = """
const wanted = arguments[0];
window.__activity = {start: null, shown: null};
const onPress = (event) => {
  if (event.target.closest && event.target.closest('[role=menuitem]') && window.__activity.start === null)
    window.__activity.start = performance.now();
};
document.addEventListener('pointerdown', onPress, true);
document.addEventListener('click', onPress, true);
const shown = () => {
  const rows = document.querySelectorAll('[data-testid=session-statistics] dd');
  return rows.length > 0 && rows[0].textContent.trim() === String(wanted);
};
const observer = new MutationObserver(() => {
  if (window.__activity.shown === null && shown()) {
    window.__activity.shown = performance.now();
    observer.disconnect();
  }
});
observer.observe(document.body, {subtree: true, childList: true, characterData: true});
"""


def one_round(session, standin: StandinClient, sessions: int) -> tuple[float, int]:
    driver = session.driver
    shown = standin.call("POST", "/__standin/sessions/fill", {"count": sessions})["count"]
    go_to_board(session)
    driver.execute_script(WATCH, shown)
    # The page may be busy with a large list for a while before the menu closes.
    click_nav(session, "Metrics", settle=60)
    times = wait_until(lambda: (lambda t: t if t["shown"] is not None and t["start"] is not None else None)(
        driver.execute_script("return window.__activity")), timeout=60, what="the figures")
    received = len(standin.raw("/metrics")) + len(standin.raw("/sessions"))
    return times["shown"] - times["start"], received


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values):8.1f}  min {min(values):8.1f}  max {max(values):8.1f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=REPO / "build" / "tessavo")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "9")))
    parser.add_argument("--sessions", type=int, default=int(os.environ.get("SESSIONS", "2000")))
    args = parser.parse_args()

    xvfb = Xvfb()
    bus = DbusSession()
    scratch = ScratchHome(Path(tempfile.mkdtemp(prefix="tessavo-activity-bench-")))
    session = start_shell(args.binary.resolve(), shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, Path(scratch.root) / "webdriver.log")
    try:
        session.wait_page_ready()
        session.driver.set_window_rect(width=1100, height=720)
        standin = StandinClient(session.data_dir)
        wait_until(lambda: session.driver.execute_script(
            "return document.querySelector('[data-connection]')?.dataset.connection") == "connected",
            timeout=40, what="connected")
        one_round(session, standin, args.sessions)  # warm-up: the panel's code and the large list
        seeded = standin.call("POST", "/__standin/sessions/fill", {"count": 0})["count"]
        cases = {seeded: [], args.sessions: []}
        received = {}
        for run in range(args.runs):
            for count in (seeded, args.sessions):
                millis, size = one_round(session, standin, count)
                cases[count].append(millis)
                received[count] = size
                print(f"round {run + 1}: {count:6d} sessions  {millis:7.1f} ms  {size:9d} bytes", flush=True)
        small, large = cases[seeded], cases[args.sessions]
        ratios = [b / a if a else float("inf") for a, b in zip(small, large)]
        print(f"time to figures, {seeded} sessions (ms):    {spread(small)}")
        print(f"time to figures, {args.sessions} sessions (ms): {spread(large)}")
        print(f"ratio large / small, pair by pair:  {spread(ratios)}")
        for count, size in received.items():
            print(f"bytes per refresh, {count} sessions: {size} ({size * 20} per minute while open)")
    finally:
        session.close()
        bus.stop()
        xvfb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
