#!/usr/bin/env python3
"""Start-up benchmark: the shell (build/tessavo) beside WebKitGTK's MiniBrowser loading the
same built index.html from a loopback HTTP server, started in turn (A, MiniBrowser, A, …, or
with --vs B also a second build of the shell, the order rotating from run to run).

For each start:
- time to the painted app: from the process start to the moment the application's first
  screen shows: most of a sample grid inside the web view has the page's own background
  colour (which the stylesheet sets) and the frame's white header bar runs across the top
  of the page (the script has run and mounted the interface);
- when the styled page (its background, before the script has run) and, before it, the
  bare window were first drawn, to tell the time before the window from the page's own;
- memory once the page has painted and --settle seconds have passed: PSS and USS (private
  memory, which no other process on the machine can change) of the UI process (the shell's
  own process, MiniBrowser's process) and PSS of its web process;
- the CPU time the UI process and the web engine's processes had used by the paint (which
  a busy machine hardly changes);
- the shader programs compiled into the Mesa shader cache by then (cache entries written).

Both programs start with the same shader-cache state: --shader-cache cold (the default)
gives every start an empty cache; warm gives each program a cache of its own, filled by one
untimed start before the runs. Every start gets fresh per-user folders otherwise; the
shell's backend is the repository's stand-in, as in the end-to-end tests.

The page's background colour, and where each program's window shows the header, are learned
first from starts in which the page stays on its first screen (the shell's backend never
gets ready). The report gives, for each program, the
median and spread (lowest to highest) of every figure, and the ratios to MiniBrowser per
run with their median and spread.

    python3 bench/startup/startup_bench.py [--runs 7] [--shader-cache cold|warm]
                                           [--vs OTHER_BINARY] [--settle 3]

Goals: time at most 0.90 and UI-process PSS at most 1.0 of MiniBrowser's.
Needs Xvfb, dbus-daemon and MiniBrowser (Debian package libwebkit2gtk-4.1-0).
"""

from __future__ import annotations

import argparse
import functools
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    Xvfb,
    descendants,
    kill_tree,
    shell_environment,
    web_process,
)

MINIBROWSER = Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
WHITE = (255, 255, 255)  # the root window (Xvfb -wr)
# Inside both windows and below MiniBrowser's toolbar: rows of samples, each grabbed as
# one strip.
ROWS = range(250, 650, 80)
COLUMNS = range(150, 1000, 50)
HEADER_WHITE = (255, 255, 255)  # the frame's header bar, across the top of the page
TIME_GOAL, PSS_GOAL = 0.90, 1.0


def strip(gdk, root, y: int) -> list[tuple[int, int, int]]:
    """The samples of one row, every 50 px across both windows."""
    pixbuf = gdk.pixbuf_get_from_window(root, COLUMNS.start, y, COLUMNS.stop - COLUMNS.start, 1)
    if pixbuf is None:
        return []
    pixels, channels = pixbuf.get_pixels(), pixbuf.get_n_channels()
    return [tuple(pixels[(x - COLUMNS.start) * channels:(x - COLUMNS.start) * channels + 3]) for x in COLUMNS]


def grab(gdk, root) -> list[tuple[int, int, int]]:
    samples = []
    for y in ROWS:
        row = strip(gdk, root, y)
        if not row:
            return []
        samples += row
    return samples


def share(samples, colour) -> float:
    return sum(s == colour for s in samples) / len(samples) if samples else 0.0


def dominant(samples):
    return max(set(samples), key=samples.count) if samples else None


def memory_kb(pid: int) -> dict[str, int]:
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0])
    return {"pss": fields["Pss"], "uss": fields["Private_Clean"] + fields["Private_Dirty"]}


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid: int) -> dict[str, float]:
    """CPU time (user and system) so far of the UI process and of the web engine's processes
    below it; the shell's backend is left out. Unlike the wall-clock time, it hardly depends
    on what else the machine is doing."""
    def of(process: int) -> float:
        fields = Path(f"/proc/{process}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / CLOCK_TICKS

    engine = 0.0
    for child in descendants(pid):
        try:
            if Path(f"/proc/{child}/comm").read_text().startswith("WebKit"):
                engine += of(child)
        except OSError:
            continue
    return {"ui": of(pid), "engine": engine}


def shader_entries(folder: Path) -> int:
    return sum(1 for path in folder.rglob("*") if path.is_file()) if folder.exists() else 0


class Program:
    def __init__(self, name: str, command: list[str]):
        self.name = name
        self.command = command
        self.warm_cache: Path | None = None  # this program's own shader cache, when warm
        self.header_row: int | None = None  # a row inside the frame's header, once learned


def start(program: Program, env: dict[str, str]) -> subprocess.Popen:
    return subprocess.Popen(program.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process: subprocess.Popen) -> None:
    kill_tree(process.pid)
    process.wait()
    time.sleep(0.3)  # the window is gone before the next start


def measure(program: Program, env: dict[str, str], cache: Path, colour, gdk, root,
            settle: float, timeout: float = 60.0) -> dict:
    before = shader_entries(cache)
    window = styled = None
    began = time.monotonic()
    process = start(program, env)
    try:
        while True:
            samples = grab(gdk, root)
            now = time.monotonic() - began
            if window is None and samples and dominant(samples) != WHITE:
                window = now
            if styled is None and share(samples, colour) > 0.5:
                styled = now
            if styled is not None and share(strip(gdk, root, program.header_row), HEADER_WHITE) >= 0.95:
                seconds = now
                cpu = cpu_ms(process.pid)
                break
            if now > timeout:
                shot = Path(tempfile.gettempdir()) / "startup-bench-timeout.png"
                subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", str(shot)], check=False)
                raise TimeoutError(f"{program.name} did not paint within {timeout}s; the screen is in {shot}")
            time.sleep(0.001)
        time.sleep(settle)
        ui = memory_kb(process.pid)
        web = memory_kb(web_process(process.pid, timeout=5))
        return {"seconds": seconds, "window_seconds": window or seconds, "styled_seconds": styled,
                "ui_cpu_ms": cpu["ui"], "engine_cpu_ms": cpu["engine"], "pss_mb": ui["pss"] / 1024, "uss_mb": ui["uss"] / 1024,
                "web_pss_mb": web["pss"] / 1024, "shaders": shader_entries(cache) - before}
    finally:
        stop(process)


def learn_colour(command: list[str], env: dict[str, str], gdk, root, timeout: float = 60.0):
    """The page's background: the colour that covers most of the view for 2 s after the bare
    window's own colour (the first one to replace the white root) gave way. The backend of
    this start never gets ready, so the page stays on its first screen."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + timeout
        bare, candidate, since = None, None, time.monotonic()
        while time.monotonic() < deadline:
            samples = grab(gdk, root)
            colour = dominant(samples)
            if bare is None and colour not in (None, WHITE):
                bare = colour
            if colour != candidate:
                candidate, since = colour, time.monotonic()
            elif (bare is not None and candidate not in (None, WHITE, bare)
                  and share(samples, candidate) > 0.5 and time.monotonic() - since > 2):
                return candidate
            time.sleep(0.05)
        raise TimeoutError("the shell's page never settled on a background colour")
    finally:
        stop(process)


def learn_header(program: Program, env: dict[str, str], colour, gdk, root, timeout: float = 60.0) -> int:
    """A row inside the frame's header in this program's window: the first row from the top
    that is white across, with the page's background 60 px below it (the header is about 50 px
    high), once the page has shown its first screen for 3 s."""
    process = start(program, env)
    try:
        deadline = time.monotonic() + timeout
        while share(grab(gdk, root), colour) <= 0.5:
            if time.monotonic() > deadline:
                raise TimeoutError(f"{program.name} never showed the page")
            time.sleep(0.05)
        time.sleep(3)
        for y in range(0, 300):
            if (share(strip(gdk, root, y), HEADER_WHITE) >= 0.95
                    and share(strip(gdk, root, y + 60), colour) > 0.5):
                return y + 3  # inside the header's top padding, above its text and buttons
        raise RuntimeError(f"no header found in {program.name}'s window")
    finally:
        stop(process)


def spread(values: list[float], digits: int = 2) -> str:
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=REPO / "build" / "tessavo")
    parser.add_argument("--dist", type=Path, default=REPO / "build" / "ui-dist")
    parser.add_argument("--vs", type=Path, help="a second build of the shell, started in turn with the others")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "7")))
    parser.add_argument("--shader-cache", choices=("cold", "warm"), default="cold")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds after the paint before memory is read")
    args = parser.parse_args()
    if not MINIBROWSER.exists():
        sys.exit(f"{MINIBROWSER} is missing (Debian package libwebkit2gtk-4.1-0)")

    work = Path(tempfile.mkdtemp(prefix="tessavo-startup-bench-"))
    # -wr: a white root window, so nothing on screen is mistaken for the page.
    xvfb = Xvfb(extra_args=["-wr"])
    bus = DbusSession()
    os.environ["DISPLAY"] = xvfb.display
    from gi.repository import Gdk

    Gdk.init([])
    root = Gdk.get_default_root_window()

    class QuietHandler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *_):
            pass

    handler = functools.partial(QuietHandler, directory=str(args.dist))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"

    starts = 0

    def fresh(program: Program, extra: dict[str, str] | None = None) -> tuple[dict[str, str], Path]:
        nonlocal starts
        starts += 1
        shutil.rmtree(work / f"start-{starts - 1}", ignore_errors=True)
        scratch = ScratchHome(work / f"start-{starts}")
        env = shell_environment(xvfb.display, bus.address, scratch, extra)
        cache = scratch.root / "cache"
        if program.warm_cache is not None:
            env["MESA_SHADER_CACHE_DIR"] = str(program.warm_cache)
            cache = program.warm_cache
        return env, cache

    shells = [Program("tessavo", [str(args.binary.resolve())])]
    if args.vs:
        shells.append(Program("tessavo (vs)", [str(args.vs.resolve())]))
    browser = Program("MiniBrowser", [str(MINIBROWSER), url])
    programs = [*shells, browser]
    try:
        never_ready = work / "never-ready-backend"
        never_ready.write_text("#!/bin/sh\nexec sleep 600\n")
        never_ready.chmod(0o755)
        env, _ = fresh(shells[0], {"TESSAVO_BACKEND": str(never_ready)})
        colour = learn_colour(shells[0].command, env, Gdk, root)
        for program in programs:
            env, _ = fresh(program, {"TESSAVO_BACKEND": str(never_ready)})
            program.header_row = learn_header(program, env, colour, Gdk, root)
        print(f"page background colour: rgb{colour}; header rows: "
              + ", ".join(f"{program.name} y={program.header_row}" for program in programs)
              + f"; shader cache: {args.shader_cache}; load average {os.getloadavg()[0]:.1f}"
              f" on {os.cpu_count()} cores", flush=True)
        if args.shader_cache == "warm":
            for index, program in enumerate(programs):
                program.warm_cache = work / f"shader-cache-{index}"
                program.warm_cache.mkdir()
                env, cache = fresh(program)
                measure(program, env, cache, colour, Gdk, root, args.settle)

        results: dict[str, list[dict]] = {program.name: [] for program in programs}
        for run in range(args.runs):
            order = programs[run % len(programs):] + programs[:run % len(programs)]
            for program in order:
                env, cache = fresh(program)
                figures = measure(program, env, cache, colour, Gdk, root, args.settle)
                results[program.name].append(figures)
                print(f"run {run + 1}: {program.name:13s} {figures['seconds'] * 1000:7.1f} ms"
                      f" (window drawn at {figures['window_seconds'] * 1000:6.1f}, styled page at"
                      f" {figures['styled_seconds'] * 1000:6.1f}; CPU UI"
                      f" {figures['ui_cpu_ms']:5.0f} ms, engine {figures['engine_cpu_ms']:5.0f} ms)  "
                      f"UI PSS {figures['pss_mb']:6.1f} MB  USS {figures['uss_mb']:6.1f} MB  "
                      f"web PSS {figures['web_pss_mb']:6.1f} MB  shaders {figures['shaders']:3d}", flush=True)
    finally:
        server.shutdown()
        bus.stop()
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\nmedian (lowest-highest) of {args.runs} runs, shader cache {args.shader_cache}, "
          f"load average {os.getloadavg()[0]:.1f}:")
    for program in programs:
        runs = results[program.name]
        print(f"  {program.name:13s} time {spread([r['seconds'] * 1000 for r in runs], 0)} ms"
              f" (window drawn at {spread([r['window_seconds'] * 1000 for r in runs], 0)} ms,"
              f" styled page at {spread([r['styled_seconds'] * 1000 for r in runs], 0)} ms);"
              f" CPU to the paint: UI {spread([r['ui_cpu_ms'] for r in runs], 0)} ms,"
              f" engine {spread([r['engine_cpu_ms'] for r in runs], 0)} ms;"
              f" UI PSS {spread([r['pss_mb'] for r in runs], 1)} MB; USS {spread([r['uss_mb'] for r in runs], 1)} MB;"
              f" web PSS {spread([r['web_pss_mb'] for r in runs], 1)} MB;"
              f" shaders {spread([r['shaders'] for r in runs], 0)}")
    reference = results[browser.name]
    for program in shells:
        runs = results[program.name]
        time_ratio = [a["seconds"] / b["seconds"] for a, b in zip(runs, reference)]
        pss_ratio = [a["pss_mb"] / b["pss_mb"] for a, b in zip(runs, reference)]
        uss_ratio = [a["uss_mb"] / b["uss_mb"] for a, b in zip(runs, reference)]
        print(f"  {program.name} / MiniBrowser, run by run: time {spread(time_ratio)}"
              f" (goal <= {TIME_GOAL}: {'met' if statistics.median(time_ratio) <= TIME_GOAL else 'NOT met'});"
              f" UI PSS {spread(pss_ratio)} (goal <= {PSS_GOAL}:"
              f" {'met' if statistics.median(pss_ratio) <= PSS_GOAL else 'NOT met'}); USS {spread(uss_ratio)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
