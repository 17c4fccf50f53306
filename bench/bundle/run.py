#!/usr/bin/env python3
"""What exporting the diagnostics bundle costs with 100 MB of logs: the page's
export_diagnostics_bundle beside `zip -r` of the same folders, the shell's memory while it
exports, and whether the page and the shell's main loop stay responsive meanwhile.

    ninja -C build bench_bundle
    python3 bench/bundle/run.py --binary build/tessavo [--rounds 5] [--megabytes 100]

Rounds alternate export and `zip -r`; each prints its time, and the report gives the
median and the spread (lowest to highest) of both and of their ratio per round. Memory is
the shell's peak resident size during the export (the kernel's high-water mark, reset
just before) minus its resident size just before: goal at most 30 MB. The page runs a
10 ms interval timer during the export and keeps calling a no-op command; the timer's
longest gap shows whether the page stalled, the slowest no-op call whether the shell's
main loop did. Goals: ratio at most 1.5, memory at most 30 MB, the timer keeps ticking.

Needs Xvfb, dbus-daemon, WebKitWebDriver (the end-to-end harness starts them) and zip.
Not part of scripts/test: run it by hand.
"""

from __future__ import annotations

import argparse
import json
import os
import random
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

from support.harness import DbusSession, ScratchHome, Xvfb, shell_environment, start_shell  # noqa: E402

# Exports the bundle while a 10 ms interval timer runs in the page and, on each tick with
# no call outstanding, calls a no-op command (crash_state). The timer runs in the web
# process; the no-op calls are answered by the shell's main loop, so their longest round
# trip shows whether the window's own thread froze. Times in ms.
PAGE_EXPORT = """
const done = arguments[arguments.length - 1];
const bridge = window.__TESSAVO__;
let last = performance.now(), longest = 0, ticks = 0;
let calling = null, calls = 0, slowestCall = 0;
const call = () => {
  const sent = performance.now();
  calling = bridge.invoke("crash_state").then(() => {
    slowestCall = Math.max(slowestCall, performance.now() - sent);
    calls++;
    calling = null;
  });
};
const timer = setInterval(() => {
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
  ticks++;
  if (calling === null) call();
}, 10);
const started = performance.now();
bridge.invoke("export_diagnostics_bundle").then(
  async (path) => {
    const wall = performance.now() - started;
    clearInterval(timer);
    longest = Math.max(longest, performance.now() - last);
    await calling;
    done({ ok: true, path, wall, longest, ticks, calls, slowestCall });
  },
  (error) => { clearInterval(timer); done({ ok: false, error: String(error) }); });
"""


def write_logs(log_dir: Path, megabytes: int) -> None:
    """JSON-lines and plain backend output, like the shell's and the backend's logs."""
    rng = random.Random(7)
    log_dir.mkdir(parents=True, exist_ok=True)
    (log_dir / "crash").mkdir(exist_ok=True)
    events = ["app_start", "backend_ready", "engine_log", "sidecar_spawned", "request"]
    shares = {"rust-shell.jsonl": 0.4, "backend.log": 0.35, "backend.log.1": 0.15,
              "engine.log": 0.1}
    for name, share in shares.items():
        target = int(megabytes * share * 1024 * 1024)
        with open(log_dir / name, "w") as out:
            written = 0
            while written < target:
                if name.endswith(".jsonl"):
                    line = json.dumps({
                        "event": rng.choice(events),
                        "fields": {"detail": f"step {written} took {rng.randint(1, 9999)} us",
                                   "path": f"/sessions/{rng.randint(1, 500)}"},
                        "level": rng.choice(["info", "warn", "error"]), "source": "rust",
                        "ts": f"2026-03-{rng.randint(10, 28)}T{rng.randint(10, 23)}:"
                              f"{rng.randint(10, 59)}:{rng.randint(10, 59)}.{rng.randint(100, 999)}Z",
                    }) + "\n"
                else:
                    line = (f"INFO {rng.randint(10**9, 10**10)} uvicorn.access 127.0.0.1:"
                            f"{rng.randint(30000, 60000)} - \"GET /sessions/{rng.randint(1, 500)}"
                            f" HTTP/1.1\" {rng.choice([200, 200, 200, 404])}\n")
                out.write(line)
                written += len(line)
    for index in range(5):
        (log_dir / "crash" / f"crash-2026030{index}-120000000.json.ack").write_text(
            '{"kind":"panic","detail":{"message":"x"}}')


def status_kb(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):8.2f}  ({min(values):.2f}-{max(values):.2f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path,
                        default=Path(os.environ.get("TESSAVO_BINARY", REPO / "build" / "tessavo")))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", "5")))
    parser.add_argument("--megabytes", type=int, default=100)
    args = parser.parse_args()
    if not shutil.which("zip"):
        parser.error("zip is not installed")

    work = Path(tempfile.mkdtemp(prefix="tessavo-bench-bundle-"))
    xvfb = dbus = session = None
    try:
        scratch = ScratchHome(work / "user")
        write_logs(scratch.log_dir, args.megabytes)
        downloads = scratch.home / "Downloads"
        downloads.mkdir()
        xvfb, dbus = Xvfb(), DbusSession()
        env = shell_environment(xvfb.display, dbus.address, scratch)
        session = start_shell(args.binary.resolve(), env, scratch, xvfb.display,
                              work / "webdriver.log")
        session.wait_page_ready()
        session.invoke("get_backend_info", timeout=60)
        time.sleep(2)  # let start-up settle before the idle size is read

        exports, zips, ratios, memory, gaps, slowest = [], [], [], [], [], []
        for round_number in range(args.rounds + 1):
            idle_kb = status_kb(session.pid, "VmRSS")
            Path(f"/proc/{session.pid}/clear_refs").write_text("5")  # resets the high-water mark
            outcome = session.driver.execute_async_script(PAGE_EXPORT, timeout=600)
            if not outcome["ok"]:
                raise RuntimeError(f"export failed: {outcome['error']}")
            peak_kb = status_kb(session.pid, "VmHWM")
            Path(outcome["path"]).unlink()

            zip_path = work / "plain.zip"
            started = time.perf_counter()
            subprocess.run(["zip", "-q", "-r", str(zip_path), "logs"], cwd=scratch.log_dir.parent,
                           check=True)
            zip_ms = (time.perf_counter() - started) * 1000
            zip_path.unlink()
            peak_mb = (peak_kb - idle_kb) / 1024
            print(f"round {round_number}{' (warm-up, not counted)' if round_number == 0 else ''}:"
                  f" export {outcome['wall']:.0f} ms, zip -r {zip_ms:.0f} ms,"
                  f" peak +{peak_mb:.1f} MB, timer's longest gap {outcome['longest']:.0f} ms"
                  f" ({outcome['ticks']} ticks), slowest no-op call {outcome['slowestCall']:.0f} ms"
                  f" ({outcome['calls']} calls)")
            if round_number == 0:
                continue  # caches and the first export's code paths
            exports.append(outcome["wall"])
            zips.append(zip_ms)
            ratios.append(outcome["wall"] / zip_ms)
            memory.append(peak_mb)
            gaps.append(outcome["longest"])
            slowest.append(outcome["slowestCall"])

        print(f"{args.megabytes} MB of logs, {args.rounds} rounds; median (lowest-highest)")
        print(f"  export_diagnostics_bundle ms    {spread(exports)}")
        print(f"  zip -r ms                       {spread(zips)}")
        print(f"  export / zip -r                 {spread(ratios)}   goal <= 1.5")
        print(f"  peak memory over idle MB        {spread(memory)}   goal <= 30")
        print(f"  page timer's longest gap ms     {spread(gaps)}")
        print(f"  slowest no-op command call ms   {spread(slowest)}")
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
