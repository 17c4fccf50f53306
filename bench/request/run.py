#!/usr/bin/env python3
"""What backend_request costs: the page's round trip through the shell to the stand-in
backend and back, against a native client's direct loopback round trip to the same
backend, one after the other in one run, sequential and with 16 requests in flight.

    python3 bench/request/run.py [--binary build/tessavo] [--count 400]

Needs Xvfb, dbus-daemon and WebKitWebDriver (the end-to-end harness starts them), and a
C++ compiler with libcurl when the native client has not been built
(target bench_request_client). Not part of scripts/test: run it by hand.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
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

IN_FLIGHT = 16
PATH = "/health"

# Runs `count` backend_request calls from the page, `lanes` at a time; each call's round
# trip in milliseconds as the page sees it.
PAGE_SCRIPT = """
const [count, lanes, path, done] = arguments;
const times = [];
let next = 0, failed = 0;
const lane = async () => {
  while (next++ < count) {
    const start = performance.now();
    try {
      const reply = await window.__TESSAVO__.invoke("backend_request", { method: "GET", path });
      if (reply.status !== 200) failed++;
      else times.push(performance.now() - start);
    } catch (error) {
      failed++;
    }
  }
};
const started = performance.now();
Promise.all(Array.from({ length: lanes }, lane)).then(
  () => done({ times, failed, wall: performance.now() - started }));
"""


def native_client(build_dir: Path, work: Path) -> Path:
    built = build_dir / "bench_request_client"
    if built.exists():
        return built
    compiled = work / "bench_request_client"
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-std=c++20", str(HERE / "direct_client.cpp"),
                    "-o", str(compiled), "-lcurl", "-pthread"], check=True)
    return compiled


def page_round_trips(session: ShellSession, count: int, lanes: int) -> tuple[list[float], float]:
    outcome = session.driver.execute_async_script(PAGE_SCRIPT, count, lanes, PATH, timeout=600)
    if outcome["failed"]:
        raise RuntimeError(f"{outcome['failed']} page requests failed")
    return outcome["times"], outcome["wall"]


def direct_round_trips(client: Path, info: dict, count: int, lanes: int) -> tuple[list[float], float]:
    start = time.perf_counter()
    result = subprocess.run([str(client), info["host"], str(info["port"]), info["token"], PATH,
                             str(count), str(lanes)], capture_output=True, text=True, check=True)
    wall = (time.perf_counter() - start) * 1000
    return [int(line) / 1000 for line in result.stdout.split()], wall


def p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def report(label: str, page: tuple[list[float], float], direct: tuple[list[float], float], count: int) -> None:
    (page_times, page_wall), (direct_times, direct_wall) = page, direct
    page_median, direct_median = statistics.median(page_times), statistics.median(direct_times)
    print(f"{label}:")
    print(f"  page -> shell -> backend   median {page_median:8.3f} ms   p99 {p99(page_times):8.3f} ms"
          f"   {count / page_wall * 1000:8.0f} req/s")
    print(f"  native client -> backend   median {direct_median:8.3f} ms   p99 {p99(direct_times):8.3f} ms"
          f"   {count / direct_wall * 1000:8.0f} req/s")
    print(f"  overhead ratio (median)    {page_median / direct_median:8.2f}x"
          f"   (p99 {p99(page_times) / p99(direct_times):.2f}x)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path,
                        default=Path(os.environ.get("TESSAVO_BINARY", REPO / "build" / "tessavo")))
    parser.add_argument("--count", type=int, default=400, help="requests per measurement")
    args = parser.parse_args()
    binary = args.binary.resolve()
    if not binary.exists():
        parser.error(f"{binary} does not exist: build first (scripts/build)")

    work = Path(tempfile.mkdtemp(prefix="tessavo-bench-request-"))
    xvfb = dbus = session = None
    try:
        client = native_client(binary.parent, work)
        xvfb, dbus = Xvfb(), DbusSession()
        scratch = ScratchHome(work / "user")
        env = shell_environment(xvfb.display, dbus.address, scratch)
        session = start_shell(binary, env, scratch, xvfb.display, work / "webdriver.log")
        session.wait_page_ready()
        info = session.invoke("get_backend_info", timeout=60)
        if not info["ok"]:
            raise RuntimeError(f"get_backend_info failed: {info['error']}")
        info = info["value"]

        # Warm both paths (pool threads, the backend's code paths) before measuring.
        page_round_trips(session, 50, IN_FLIGHT)
        direct_round_trips(client, info, 50, IN_FLIGHT)

        print(f"backend_request GET {PATH}, {args.count} requests per row, stand-in backend "
              f"pid {info.get('pid')}")
        report("sequential", page_round_trips(session, args.count, 1),
               direct_round_trips(client, info, args.count, 1), args.count)
        report(f"{IN_FLIGHT} in flight", page_round_trips(session, args.count, IN_FLIGHT),
               direct_round_trips(client, info, args.count, IN_FLIGHT), args.count)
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
