#!/usr/bin/env python3
"""What backend_request costs: the page's round trip through the shell to a backend and
back, beside the page's round trip of a command that does nothing (crash_state) and a
native client's direct loopback round trip to the same backend.

    ninja -C build bench_request
    python3 bench/request/run.py --binary build/tessavo --client build/bench_request_client \\
        --backend build/bench_request_backend [--rounds 15] [--batch 100] [--standin]

Each measurement is a batch of `--batch` calls (the page's clock ticks in whole
milliseconds, so single calls cannot be timed), one at a time or 16 or 64 in flight. The
cases are interleaved round by round, so a machine that slows down slows all of them.
Every batch gives the time per call (batch time / batch size); the report lists the
median and the spread (10th to 90th percentile) of each case, and per round the ratio

    forwarded / (no-op command + direct native)

with its median and spread. The goal is at most 1.2 in every row. By default the shell
forwards to the native backend (the shell starts it as its sidecar); --standin uses the
Python stand-in instead, which is the slow side then.

Needs Xvfb, dbus-daemon and WebKitWebDriver (the end-to-end harness starts them). Not
part of scripts/test: run it by hand.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    ShellSession,
    Xvfb,
    shell_environment,
    start_shell,
)

PATH = "/health"
LANES = (1, 16, 64)

# One batch in the page: `count` calls, `lanes` at a time; the batch's wall time in ms.
PAGE_BATCH = """
const [kind, count, lanes, path, done] = arguments;
const bridge = window.__TESSAVO__;
const call = kind === "noop"
  ? () => bridge.invoke("crash_state")
  : () => bridge.invoke("backend_request", { method: "GET", path });
let next = 0, failed = 0;
const lane = async () => {
  while (next++ < count) {
    try {
      const reply = await call();
      if (kind !== "noop" && reply.status !== 200) failed++;
    } catch (error) {
      failed++;
    }
  }
};
const started = performance.now();
Promise.all(Array.from({ length: lanes }, lane)).then(
  () => done({ wall: performance.now() - started, failed }));
"""


def page_batch(session: ShellSession, kind: str, count: int, lanes: int) -> float:
    """Milliseconds per call of one batch in the page."""
    outcome = session.driver.execute_async_script(PAGE_BATCH, kind, count, lanes, PATH, timeout=600)
    if outcome["failed"]:
        raise RuntimeError(f"{outcome['failed']} of {count} {kind} calls failed")
    return outcome["wall"] / count


def direct_batch(client: Path, info: dict, count: int, lanes: int) -> float:
    """Milliseconds per call of one batch of the native client."""
    result = subprocess.run([str(client), info["host"], str(info["port"]), info["token"], PATH,
                             str(count), str(lanes)], capture_output=True, text=True, check=True)
    return int(result.stdout.strip()) / 1000 / count


def spread(values: list[float]) -> tuple[float, float, float]:
    """Median, 10th and 90th percentile."""
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0], ordered[0], ordered[0]
    deciles = statistics.quantiles(ordered, n=10, method="inclusive")
    return statistics.median(ordered), deciles[0], deciles[-1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = REPO / "build"
    parser.add_argument("--binary", type=Path,
                        default=Path(os.environ.get("TESSAVO_BINARY", build / "tessavo")))
    parser.add_argument("--client", type=Path, default=build / "bench_request_client")
    parser.add_argument("--backend", type=Path, default=build / "bench_request_backend")
    parser.add_argument("--standin", action="store_true", help="forward to the Python stand-in")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=100, help="calls per batch")
    args = parser.parse_args()
    for path in (args.binary, args.client) + (() if args.standin else (args.backend,)):
        if not path.exists():
            parser.error(f"{path} does not exist: ninja -C build bench_request builds it")

    work = Path(tempfile.mkdtemp(prefix="tessavo-bench-request-"))
    xvfb = dbus = session = None
    try:
        xvfb, dbus = Xvfb(), DbusSession()
        scratch = ScratchHome(work / "user")
        extra = {} if args.standin else {"TESSAVO_BACKEND": str(args.backend.resolve())}
        env = shell_environment(xvfb.display, dbus.address, scratch, extra)
        session = start_shell(args.binary.resolve(), env, scratch, xvfb.display,
                              work / "webdriver.log")
        session.wait_page_ready()
        info = session.invoke("get_backend_info", timeout=60)
        if not info["ok"]:
            raise RuntimeError(f"get_backend_info failed: {info['error']}")
        info = info["value"]

        # Warm every path once (the web engine's code, the backend, the loopback).
        for lanes in LANES:
            page_batch(session, "noop", args.batch, lanes)
            page_batch(session, "forward", args.batch, lanes)
            direct_batch(args.client, info, args.batch, lanes)

        samples: dict[tuple[str, int], list[float]] = {}
        ratios: dict[int, list[float]] = {lanes: [] for lanes in LANES}
        for _ in range(args.rounds):
            for lanes in LANES:
                noop = page_batch(session, "noop", args.batch, lanes)
                forward = page_batch(session, "forward", args.batch, lanes)
                direct = direct_batch(args.client, info, args.batch, lanes)
                for kind, value in (("noop", noop), ("forward", forward), ("direct", direct)):
                    samples.setdefault((kind, lanes), []).append(value)
                ratios[lanes].append(forward / (noop + direct))

        backend = "the Python stand-in" if args.standin else "the native backend"
        print(f"GET {PATH} to {backend}: {args.rounds} rounds, batches of {args.batch} calls; "
              "ms per call, median (10th-90th percentile)")
        labels = {"noop": "no-op command (crash_state)", "forward": "forwarded backend_request",
                  "direct": "direct native client"}
        for lanes in LANES:
            print(f"{'one at a time' if lanes == 1 else f'{lanes} in flight'}:")
            for kind in ("noop", "forward", "direct"):
                median, low, high = spread(samples[(kind, lanes)])
                print(f"  {labels[kind]:30} {median:7.3f}  ({low:.3f}-{high:.3f})")
            median, low, high = spread(ratios[lanes])
            print(f"  forwarded / (no-op + direct)   {median:7.2f}  ({low:.2f}-{high:.2f})"
                  f"   goal <= 1.20")
        return 0
    finally:
        if session is not None:
            session.close()
        for service in (dbus, xvfb):
            if service is not None:
                service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
