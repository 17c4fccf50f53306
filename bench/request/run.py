#!/usr/bin/env python3
"""What backend_request costs: the page's round trip through the shell to a backend and
back, beside the page's round trip of a command that does nothing (crash_state) and a
native client's direct loopback round trip to the same backend; and how long a no-op
command waits while a large forwarded reply, or a call with a long body, is in flight.

    ninja -C build bench_request                      # builds, then runs with the defaults
    python3 bench/request/run.py [--baseline OTHER_TESSAVO] [--rounds 15] [--standin]

Small replies (GET /health): each measurement is a batch of calls, one at a time or 16 or
64 in flight, sized during the warm-up so that it lasts at least --min-batch-ms (the
page's clock ticks in whole milliseconds, so single calls cannot be timed). The cases are
interleaved round by round, so a machine that slows down slows all of them. Every batch
gives the time per call (batch time / batch size) and the shell's main-thread CPU time per
call (from /proc/<pid>/task/<pid>/schedstat, in nanoseconds); the report lists the median
and the spread (10th to 90th percentile) of each case, and per round the ratio

    forwarded / (no-op command + direct native)

with its median and spread. The goal is at most 1.2 in every row.

Large replies (GET /bench/large, --large-mb MiB, once with Content-Length and once
chunked): while one such request is in flight the page sends no-op commands one after the
other and times each; the report gives their median and longest wait per round and the
large call's own time. The large call is the page's own invoke (the shell answers no other
caller), whose parse of the whole reply at its end holds up the page's thread, and so the
no-op in flight then, as well.

Long call bodies (--body-mb, by default 24 MiB, which the shell takes, and 100 MiB, which
it refuses): the same no-op loop while a call with that much argument text is in flight.
The first no-op also waits for the page to serialise the body and for the web engine to
copy it into the shell's process (on its main thread, about 3 ms a MiB here), both before
the shell sees the call; the report gives that wait, the longest of the later ones (goal:
at most 50 ms) and the shell's main-thread CPU for the whole call.

--baseline starts a second shell from another executable (for example the build before a
change) beside the first, with its own folders, bus and backend, and interleaves every
batch of the two, so their figures come from the same moments of the machine's load.

By default each shell forwards to the native backend (bench_request_backend, started as
its sidecar); --standin uses the Python stand-in instead, which is the slow side then (and
has no large path: the large-reply part is skipped).

Needs Xvfb, dbus-daemon and WebKitWebDriver (the end-to-end harness starts them). Not
part of scripts/test: run it by hand.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support.frame import wait_connection  # noqa: E402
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
WARM_BATCH = 100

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

# One large call, and no-op calls one after the other for as long as it is in flight: the
# large call is a backend_request whose reply is `path`'s, or, with `body_bytes`, a call
# whose argument is that many bytes of text (which the shell refuses past its bound).
# Both go through the page's own invoke, the only caller the shell answers: a large reply
# is parsed at its end on the page's thread, where the no-op in flight then waits too.
PAGE_LARGE = """
const [path, body_bytes, done] = arguments;
const bridge = window.__TESSAVO__;
const waits = [];
let large = null;
const line = body_bytes ? "x".repeat(body_bytes) : "";
const started = performance.now();
const request = (body_bytes
  ? bridge.invoke("append_frontend_log", { line }).then(() => ({ status: 200, length: 0 }))
  : bridge.invoke("backend_request", { method: "GET", path })
      .then((reply) => ({ status: reply.status, length: reply.body.length }))).then(
  (reply) => { large = { ms: performance.now() - started, ...reply }; },
  (error) => { large = { ms: performance.now() - started, error: String(error) }; });
(async () => {
  while (large === null) {
    const sent = performance.now();
    await bridge.invoke("crash_state");
    waits.push(performance.now() - sent);
  }
  await request;
  done({ large, waits });
})();
"""


@dataclass
class Shell:
    label: str
    session: ShellSession
    info: dict
    samples: dict = field(default_factory=dict)

    def add(self, key, value: float) -> None:
        self.samples.setdefault(key, []).append(value)

    def main_thread_ns(self) -> int:
        """CPU time the shell's main thread has used, in nanoseconds."""
        stat = Path(f"/proc/{self.session.pid}/task/{self.session.pid}/schedstat").read_text()
        return int(stat.split()[0])


def page_batch(shell: Shell, kind: str, count: int, lanes: int) -> tuple[float, float]:
    """Milliseconds per call of one batch in the page, and main-thread CPU µs per call."""
    cpu_before = shell.main_thread_ns()
    outcome = shell.session.driver.execute_async_script(PAGE_BATCH, kind, count, lanes, PATH,
                                                        timeout=600)
    cpu = (shell.main_thread_ns() - cpu_before) / 1000 / count
    if outcome["failed"]:
        raise RuntimeError(f"{shell.label}: {outcome['failed']} of {count} {kind} calls failed")
    return outcome["wall"] / count, cpu


def direct_batch(client: Path, info: dict, count: int, lanes: int) -> float:
    """Milliseconds per call of one batch of the native client."""
    result = subprocess.run([str(client), info["host"], str(info["port"]), info["token"], PATH,
                             str(count), str(lanes)], capture_output=True, text=True, check=True)
    return int(result.stdout.strip()) / 1000 / count


def large_call(shell: Shell, megabytes: int, chunked: bool) -> tuple[float, float, float]:
    """Median and longest no-op wait (ms) while one large reply is in flight, and the
    large call's own time (ms)."""
    size = megabytes * 1024 * 1024
    path = f"/bench/large?bytes={size}" + ("&chunked=1" if chunked else "")
    outcome = shell.session.driver.execute_async_script(PAGE_LARGE, path, 0, timeout=600)
    large = outcome["large"]
    if "error" in large or large["status"] != 200 or large["length"] < size - 64:
        raise RuntimeError(f"{shell.label}: the large call failed: {large}")
    waits = outcome["waits"] or [0.0]
    return statistics.median(waits), max(waits), large["ms"]


def long_body(shell: Shell, megabytes: int) -> tuple[float, float, float, str]:
    """While a call of `megabytes` of argument text is in flight: the first no-op's wait,
    which also waits for the page to serialise the body and the engine to copy it to the
    shell, the longest of the later ones (ms), the shell's main-thread CPU for it all (ms)
    and the call's outcome."""
    cpu_before = shell.main_thread_ns()
    outcome = shell.session.driver.execute_async_script(PAGE_LARGE, "", megabytes << 20,
                                                        timeout=600)
    cpu = (shell.main_thread_ns() - cpu_before) / 1e6
    waits = outcome["waits"] or [0.0]
    large = outcome["large"]
    return waits[0], max(waits[1:], default=0.0), cpu, large.get("error", "ok")


def spread(values: list[float]) -> tuple[float, float, float]:
    """Median, 10th and 90th percentile."""
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0], ordered[0], ordered[0]
    deciles = statistics.quantiles(ordered, n=10, method="inclusive")
    return statistics.median(ordered), deciles[0], deciles[-1]


def cell(values: list[float], digits: int) -> str:
    median, low, high = spread(values)
    return f"{median:.{digits}f} ({low:.{digits}f}-{high:.{digits}f})"


def start(label: str, binary: Path, work: Path, display: str, backend: Path | None) -> tuple:
    dbus = DbusSession()
    scratch = ScratchHome(work / label.replace(" ", "-"))
    extra = {} if backend is None else {"TESSAVO_BACKEND": str(backend.resolve())}
    env = shell_environment(display, dbus.address, scratch, extra)
    session = start_shell(binary.resolve(), env, scratch, display,
                          work / f"webdriver-{label.replace(' ', '-')}.log")
    session.wait_page_ready()
    info = session.invoke("get_backend_info", timeout=60)
    if not info["ok"]:
        raise RuntimeError(f"{label}: get_backend_info failed: {info['error']}")
    # A page still connecting spins and retries; measure the settled page.
    wait_connection(session, "connected", timeout=60)
    return dbus, Shell(label, session, info["value"])


def batch_size(per_call_ms: float, min_batch_ms: float) -> int:
    return max(WARM_BATCH, math.ceil(min_batch_ms / max(per_call_ms, 1e-3)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = REPO / "build"
    parser.add_argument("--binary", type=Path,
                        default=Path(os.environ.get("TESSAVO_BINARY", build / "tessavo")))
    parser.add_argument("--baseline", type=Path, help="a second executable, measured alongside")
    parser.add_argument("--client", type=Path, default=build / "bench_request_client")
    parser.add_argument("--backend", type=Path, default=build / "bench_request_backend")
    parser.add_argument("--standin", action="store_true", help="forward to the Python stand-in")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--min-batch-ms", type=float, default=300,
                        help="shortest batch of the small-reply cases")
    parser.add_argument("--large-mb", type=int, default=32, help="size of the large reply")
    parser.add_argument("--large-rounds", type=int, default=5)
    parser.add_argument("--body-mb", type=int, nargs="*", default=[24, 100],
                        help="sizes of the long call bodies (the shell takes up to 32 MiB)")
    args = parser.parse_args()
    binaries = [("this build", args.binary)]
    if args.baseline:
        binaries.append(("baseline", args.baseline))
    needed = [path for _, path in binaries] + [args.client] + ([] if args.standin else [args.backend])
    for path in needed:
        if not path.exists():
            parser.error(f"{path} does not exist: ninja -C build bench_request builds it")

    work = Path(tempfile.mkdtemp(prefix="tessavo-bench-request-"))
    xvfb = None
    buses, shells = [], []
    try:
        xvfb = Xvfb()
        for label, binary in binaries:
            bus, shell = start(label, binary, work, xvfb.display,
                               None if args.standin else args.backend)
            buses.append(bus)
            shells.append(shell)

        # Warm every path once, and size the batches from the warm-up.
        sizes: dict[tuple[str, int], int] = {}
        for lanes in LANES:
            for kind in ("noop", "forward"):
                per_call = max(page_batch(shell, kind, WARM_BATCH, lanes)[0] for shell in shells)
                sizes[(kind, lanes)] = batch_size(per_call, args.min_batch_ms)
            per_call = max(direct_batch(args.client, shell.info, WARM_BATCH, lanes)
                           for shell in shells)
            sizes[("direct", lanes)] = batch_size(per_call, args.min_batch_ms)

        for round_number in range(args.rounds):
            # Alternate which shell goes first, so neither always meets the other's wake.
            order = shells if round_number % 2 == 0 else shells[::-1]
            for lanes in LANES:
                for shell in order:
                    noop, noop_cpu = page_batch(shell, "noop", sizes[("noop", lanes)], lanes)
                    forward, forward_cpu = page_batch(shell, "forward", sizes[("forward", lanes)],
                                                      lanes)
                    direct = direct_batch(args.client, shell.info, sizes[("direct", lanes)], lanes)
                    shell.add(("noop", lanes), noop)
                    shell.add(("forward", lanes), forward)
                    shell.add(("direct", lanes), direct)
                    shell.add(("ratio", lanes), forward / (noop + direct))
                    shell.add(("noop-cpu", lanes), noop_cpu)
                    shell.add(("forward-cpu", lanes), forward_cpu)

        if not args.standin:
            for round_number in range(args.large_rounds):
                order = shells if round_number % 2 == 0 else shells[::-1]
                for chunked in (False, True):
                    for shell in order:
                        median, longest, large_ms = large_call(shell, args.large_mb, chunked)
                        shell.add(("large-median", chunked), median)
                        shell.add(("large-longest", chunked), longest)
                        shell.add(("large-call", chunked), large_ms)

        for round_number in range(args.large_rounds):
            order = shells if round_number % 2 == 0 else shells[::-1]
            for megabytes in args.body_mb:
                for shell in order:
                    first, later, cpu, outcome = long_body(shell, megabytes)
                    shell.add(("body-first", megabytes), first)
                    shell.add(("body-later", megabytes), later)
                    shell.add(("body-cpu", megabytes), cpu)
                    shell.samples.setdefault(("body-outcome", megabytes), set()).add(outcome)

        load = os.getloadavg()
        backend = "the Python stand-in" if args.standin else "the native backend"
        print(f"GET {PATH} to {backend}: {args.rounds} rounds; load average "
              f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
        print("median (10th-90th percentile)")
        header = "".join(f"{shell.label:>28}" for shell in shells)
        labels = {"noop": "no-op command, ms/call", "forward": "forwarded, ms/call",
                  "direct": "direct native, ms/call",
                  "ratio": "forwarded / (no-op + direct)",
                  "noop-cpu": "no-op main-thread CPU, us",
                  "forward-cpu": "forwarded main-thread CPU, us"}
        for lanes in LANES:
            sized = ", ".join(f"{kind} {sizes[(kind, lanes)]}" for kind in ("noop", "forward", "direct"))
            print(f"\n{'one at a time' if lanes == 1 else f'{lanes} in flight'} "
                  f"(batches: {sized})" + " " * 4 + header)
            for kind, digits in (("noop", 3), ("forward", 3), ("direct", 3), ("ratio", 2),
                                 ("noop-cpu", 0), ("forward-cpu", 0)):
                row = "".join(f"{cell(shell.samples[(kind, lanes)], digits):>28}"
                              for shell in shells)
                goal = "   goal <= 1.20" if kind == "ratio" else ""
                print(f"  {labels[kind]:34}{row}{goal}")
        if not args.standin:
            for chunked in (False, True):
                framing = "chunked" if chunked else "Content-Length"
                print(f"\n{args.large_mb} MiB reply ({framing}) in flight, "
                      f"{args.large_rounds} rounds" + " " * 4 + header)
                for kind, text in (("large-median", "no-op wait, median per round, ms"),
                                   ("large-longest", "no-op wait, longest per round, ms"),
                                   ("large-call", "the large call itself, ms")):
                    row = "".join(f"{cell(shell.samples[(kind, chunked)], 1):>28}"
                                  for shell in shells)
                    print(f"  {text:34}{row}")
        for megabytes in args.body_mb:
            outcomes = "; ".join(f"{shell.label}: {', '.join(sorted(shell.samples[('body-outcome', megabytes)]))}"
                                 for shell in shells)
            print(f"\ncall of {megabytes} MiB of argument text, {args.large_rounds} rounds"
                  + " " * 4 + header + f"\n  outcome: {outcomes}")
            for kind, text in (("body-first", "first no-op wait, ms"),
                               ("body-later", "longest later no-op wait, ms"),
                               ("body-cpu", "shell main-thread CPU, ms")):
                row = "".join(f"{cell(shell.samples[(kind, megabytes)], 1):>28}" for shell in shells)
                goal = "   goal <= 50" if kind == "body-later" else ""
                print(f"  {text:34}{row}{goal}")
        return 0
    finally:
        for shell in shells:
            shell.session.close()
        for service in buses + ([xvfb] if xvfb is not None else []):
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
