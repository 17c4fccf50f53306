#!/usr/bin/env python3
"""Soak benchmark: does the real window's memory grow while a user goes round its screens?

The shell runs under Xvfb with the stand-in backend holding 2,000 sessions, driven through
WebKitWebDriver with real clicks. Modes:

- cycle: Sessions (select a session, scroll the list), then More → Metrics, then
  Settings → Logs & Diagnostics, then Sessions again, …, one screen every --dwell seconds;
- sessions, metrics, diagnostics: that screen alone: open it, work it as above for
  --dwell seconds, then the board for --gap seconds, so it is torn down and built again
  each time;
- selections: the Sessions screen left open, one of its first sessions selected after
  another (its transcript and its player bar loaded each time), --dwell seconds apart: the
  detail's own memory, many visits in a few minutes with a short --dwell;
- idle: the board, untouched (the frame's own polls only): the baseline.

Every --sample seconds the RSS and PSS (smaps_rollup) of the shell and of its
WebKitWebProcess and the shell's open descriptors are read. After --warmup minutes a line
is fitted (least squares) to each through the remaining --minutes, and its slope given
per minute; the slope of each half tells growth that levels off from growth that does not.
After every visit the page's element count is read too. With --gc-log the JavaScript
engine logs its collections and the heap left after each full collection is fitted as
well: a heap that stays flat while the process grows points at native memory, one that
grows at the page's own objects.

With --vs OTHER_BINARY the two executables soak side by side, at the same time, each in
its own display and folders, and --runs repeats the pair. Writes every sample to a JSON
file (--out) and prints a summary with the load average of the machine.

    python3 bench/soak/soak_bench.py [--mode cycle] [--minutes 60] [--warmup 5]
                                     [--dwell 10] [--vs OTHER_BINARY] [--runs 1]

Goal: the web process grows by at most 0.5 MB a minute over 60 minutes of the cycle
after 5 minutes of warm-up.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import statistics
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import (  # noqa: E402
    DbusSession,
    ScratchHome,
    ShellSession,
    Xvfb,
    is_web_process,
    shell_environment,
    start_shell,
    wait_until,
    web_process,
)
from support.standin import StandinClient  # noqa: E402

GOAL_MB_PER_MINUTE = 0.5
MODES = ("cycle", "sessions", "metrics", "diagnostics", "selections", "idle")
CYCLE = ("sessions", "metrics", "diagnostics")
MB = 1024 * 1024
# Pixels the session list moves per scroll step, and the pause between steps.
SCROLL_STEP_PX = 600
SCROLL_PAUSE_S = 0.4
# Set on Ctrl+C or SIGTERM: every soak ends its visit, closes its shell and reports.
STOP = threading.Event()

# Where a real click goes: the middle of the first button (or menu item) inside `within`
# whose accessible label, else trimmed text, is `label`, or of the element `css` names; null
# when there is none. Only numbers come back: an element handed to WebDriver would be held
# by the automation session for its whole life, and with it every page it was part of.
BUTTON_POINT = """
const [within, label, css] = arguments;
const element = css ? document.querySelector(css) :
  [...document.querySelectorAll(within + ' button, ' + within + ' [role=menuitem]')]
    .find((e) => (e.getAttribute('aria-label') || e.textContent.trim()) === label);
if (!element) return null;
element.scrollIntoView({ block: 'nearest' });
const box = element.getBoundingClientRect();
return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
"""

# The session list's scroller: its position, its height and the ids of the rows shown.
LIST_STATE = """
const list = document.querySelector('[data-testid=session-list]');
const box = list && list.querySelector('.overflow-y-auto');
if (!box) return null;
return { count: Number(list.dataset.count || 0), top: box.scrollTop, height: box.scrollHeight,
         rows: [...box.querySelectorAll('[data-session-id]')].map((row) => row.dataset.sessionId) };
"""

# Whether the player bar shows the first track of the session just selected: the bar is
# emptied in the same update that ends the transcript's loading.
PLAYERS_LOADED = """
const bar = document.querySelector('[data-testid=player-bar]');
return !!bar && bar.querySelectorAll('audio, .text-red-700').length > 0;
"""

SCROLL_LIST = """
const box = document.querySelector('[data-testid=session-list] .overflow-y-auto');
if (box) box.scrollTop = arguments[0];
"""


def read_kb(path: Path, key: str) -> int:
    """The value in kB of `key:` in a /proc status-like file."""
    for line in path.read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def process_memory(pid: int) -> dict:
    status, rollup = Path(f"/proc/{pid}/status"), Path(f"/proc/{pid}/smaps_rollup")
    return {
        "rss_mb": read_kb(status, "VmRSS") / 1024,
        "anon_mb": read_kb(status, "RssAnon") / 1024,
        "pss_mb": read_kb(rollup, "Pss") / 1024,
    }


def fit(points: list[tuple[float, float]]) -> dict | None:
    """Least-squares line through (minute, value): slope per minute, and the values it starts and ends at."""
    if len(points) < 3:
        return None
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mean_x) ** 2 for x in xs)
    if sxx == 0:
        return None
    slope = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / sxx
    return {"per_minute": slope, "first": ys[0], "last": ys[-1], "points": len(points)}


def fits(samples: list[dict], key: str, warmup: float) -> dict:
    """The fit after the warm-up, and of each half of that time."""
    points = [(s["minute"], s[key]) for s in samples if s["minute"] >= warmup and key in s]
    if not points:
        return {"all": None, "first_half": None, "second_half": None}
    middle = (points[0][0] + points[-1][0]) / 2
    return {"all": fit(points), "first_half": fit([p for p in points if p[0] <= middle]),
            "second_half": fit([p for p in points if p[0] >= middle])}


# The JavaScript engine's log of a collection: its start names the heap and the kind; the
# heap left follows on the same line or, when the collection was interrupted, a later one.
GC_START = re.compile(r"\[GC<(0x[0-9a-f]+)>: START \S+ \d+kb => (Full|Eden)Collection")
GC_END = re.compile(r"\[GC<(0x[0-9a-f]+)>: .*=> (\d+)kb, p=")


def gc_heaps(log_text: str, stamps: list[tuple[int, float]]) -> dict[str, list[tuple[float, float]]]:
    """The heap left after each full collection, per engine heap, placed in time by the
    log's size at each sample (the log has no clock of its own)."""
    heaps: dict[str, list[tuple[float, float]]] = {}
    pending: dict[str, str] = {}
    offset = 0
    for line in log_text.splitlines(keepends=True):
        offset += len(line)
        start = GC_START.search(line)
        if start:
            pending[start.group(1)] = start.group(2)
        end = GC_END.search(line)
        if end and pending.pop(end.group(1), None) == "Full":
            when = next((minute for size, minute in stamps if size >= offset), stamps[-1][1] if stamps else 0.0)
            heaps.setdefault(end.group(1), []).append((when, int(end.group(2)) / 1024))
    return heaps


class Page:
    """The window, worked as a user would: real clicks on buttons found by their names."""

    def __init__(self, session: ShellSession):
        self.session = session
        self.driver = session.driver

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def click(self, within: str, label: str = "", css: str = "", timeout: float = 30) -> None:
        point = wait_until(lambda: self.js(BUTTON_POINT, within, label, css), timeout=timeout,
                           what=f"{label or css!r} in {within}")
        pointer = [{"type": "pointerMove", "origin": "viewport", "x": point["x"], "y": point["y"], "duration": 0},
                   {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.driver.command("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]})
        self.driver.command("DELETE", "/actions")

    def panel(self) -> str | None:
        return self.js("return document.querySelector('[data-panel]')?.dataset.panel ?? null;")

    def go(self, panel: str, nav: str, timeout: float = 30) -> None:
        if self.panel() == panel:
            return
        self.click("header", nav)
        wait_until(lambda: self.panel() == panel, timeout=timeout, what=f"the {panel} panel")

    def board(self) -> None:
        self.go("none", "Board")

    def elements(self) -> int:
        return self.js("return document.getElementsByTagName('*').length;")


@dataclass
class Soak:
    """One executable's soak: its own display, bus, folders and shell."""

    name: str
    binary: Path
    args: argparse.Namespace
    samples: list[dict] = field(default_factory=list)
    visits: list[dict] = field(default_factory=list)
    log_stamps: list[tuple[int, float]] = field(default_factory=list)
    error: str | None = None
    folder: Path | None = None

    def run(self) -> None:
        try:
            self._run()
        except Exception:  # the other soak goes on; the report says what happened
            self.error = traceback.format_exc()

    def _run(self) -> None:
        args = self.args
        xvfb, bus = Xvfb(), DbusSession()
        self.folder = Path(tempfile.mkdtemp(prefix=f"tessavo-soak-{self.name}-"))
        scratch = ScratchHome(self.folder / "user")
        extra = {"JSC_logGC": "1"} if args.gc_log else {}
        session = start_shell(self.binary, shell_environment(xvfb.display, bus.address, scratch, extra), scratch,
                              xvfb.display, self.folder / "webdriver.log")
        try:
            session.wait_page_ready(timeout=60)
            session.driver.set_window_rect(width=1280, height=800)
            page = Page(session)
            wait_until(lambda: page.js("return document.querySelector('[data-connection]')?.dataset.connection;")
                       == "connected", timeout=60, what="the connected frame")
            standin = StandinClient(scratch.data_dir)
            standin.call("POST", "/__standin/sessions/fill", {"count": args.sessions})
            web = web_process(session.pid)
            self._soak(page, session.pid, web)
        finally:
            session.close()
            bus.stop()
            xvfb.stop()

    def _sample(self, shell: int, web: int, start: float) -> None:
        minute = (time.monotonic() - start) / 60
        try:
            sample = {"minute": minute, "load": os.getloadavg()[0],
                      "shell_fds": len(os.listdir(f"/proc/{shell}/fd"))}
            for who, pid in (("shell", shell), ("web", web)):
                for key, value in process_memory(pid).items():
                    sample[f"{who}_{key}"] = value
        except OSError:
            return  # a process has ended: the visit that follows reports why
        self.samples.append(sample)
        if self.args.gc_log:
            self.log_stamps.append(((self.folder / "webdriver.log").stat().st_size, minute))

    def _soak(self, page: Page, shell: int, web: int) -> None:
        args = self.args
        start = time.monotonic()
        end = start + (args.warmup + args.minutes) * 60
        stop = threading.Event()

        def sampler():
            shown = -1
            while not stop.is_set():
                self._sample(shell, web, start)
                last = self.samples[-1] if self.samples else None
                if last and int(last["minute"]) > shown:  # a line a minute, so a long soak shows how it goes
                    shown = int(last["minute"])
                    print(f"{self.name} minute {shown}: web RSS {last['web_rss_mb']:.1f} MB, shell RSS "
                          f"{last['shell_rss_mb']:.1f} MB, {last['shell_fds']} descriptors, load {last['load']:.1f}",
                          flush=True)
                stop.wait(args.sample)

        thread = threading.Thread(target=sampler, daemon=True)
        thread.start()
        try:
            visit = 0
            screens = CYCLE if args.mode == "cycle" else (args.mode,)
            while time.monotonic() < end and not STOP.is_set():
                screen = screens[visit % len(screens)]
                began = time.monotonic()
                if screen != "idle":
                    getattr(self, f"_visit_{screen}")(page, visit // len(screens))
                remaining = began + args.dwell - time.monotonic()
                if remaining > 0:
                    STOP.wait(min(remaining, max(0.0, end - time.monotonic())))
                if args.mode in ("sessions", "metrics", "diagnostics"):
                    page.board()
                    STOP.wait(args.gap)
                self.visits.append({"minute": (time.monotonic() - start) / 60, "screen": screen,
                                    "elements": page.elements()})
                visit += 1
        finally:
            stop.set()
            thread.join()
            self._sample(shell, web, start)

    # --- the screens ---------------------------------------------------------------

    def _select_session(self, page: Page, turn: int) -> None:
        """Opens Sessions (when it is not open) and selects a different one of its first rows
        each turn, then waits for its transcript."""
        page.go("sessions", "Sessions")
        wanted = self.args.sessions
        state = wait_until(lambda: (lambda s: s if s and s["count"] == wanted and s["rows"] else None)(
            page.js(LIST_STATE)), timeout=60, what=f"a list of {wanted} sessions")
        rows = state["rows"]
        chosen = rows[turn % min(len(rows), 8)]
        page.click("", css=f"[data-session-id='{chosen}'] .session-select")
        wait_until(lambda: page.js("const b = document.querySelector('[data-testid=transcript]');"
                                   "return !!b && b.getAttribute('aria-busy') !== 'true';"),
                   timeout=60, what="the transcript")

    def _visit_sessions(self, page: Page, turn: int) -> None:
        self._select_session(page, turn)
        # Scroll down the list a step at a time, as a reader would.
        for step in range(1, 11):
            page.js(SCROLL_LIST, step * SCROLL_STEP_PX)
            time.sleep(SCROLL_PAUSE_S)

    def _visit_selections(self, page: Page, turn: int) -> None:
        self._select_session(page, turn)
        wait_until(lambda: page.js(PLAYERS_LOADED), timeout=60, what="the session's players")

    def _visit_metrics(self, page: Page, turn: int) -> None:
        if page.panel() == "metrics":
            return
        page.click("header", "More")
        page.click("[role=menu]", "Metrics")
        wait_until(lambda: page.panel() == "metrics", timeout=30, what="the metrics panel")
        wait_until(lambda: page.js("return !!document.querySelector('[data-testid=session-statistics] dd');"),
                   timeout=60, what="the session statistics")

    def _visit_diagnostics(self, page: Page, turn: int) -> None:
        page.go("settings", "Settings")
        page.click("[aria-label='Settings categories']", "Logs & Diagnostics")
        wait_until(lambda: page.js("return !!document.querySelector('[data-testid=log-feed] div');"),
                   timeout=60, what="the log feed")

    # --- the figures ---------------------------------------------------------------

    def report(self) -> dict:
        warmup = self.args.warmup
        keys = ("web_rss_mb", "web_pss_mb", "web_anon_mb", "shell_rss_mb", "shell_pss_mb", "shell_fds")
        result = {"name": self.name, "binary": str(self.binary), "error": self.error,
                  "fits": {key: fits(self.samples, key, warmup) for key in keys},
                  "visits_after_warmup": sum(1 for v in self.visits if v["minute"] >= warmup),
                  "elements": {screen: fits([v for v in self.visits if v["screen"] == screen], "elements", warmup)
                               for screen in sorted({v["screen"] for v in self.visits})},
                  "samples": self.samples, "visits": self.visits}
        if self.args.gc_log and self.folder:
            text = (self.folder / "webdriver.log").read_text(errors="replace")
            heaps = gc_heaps(text, self.log_stamps)
            result["js_heap_after_full_gc"] = {
                heap: {"collections": len(points), **fits([{"minute": m, "mb": v} for m, v in points], "mb", warmup)}
                for heap, points in heaps.items() if len(points) >= 3}
        return result


def describe(fitted: dict | None, unit: str = "MB") -> str:
    if not fitted:
        return "n/a"
    return f"{fitted['per_minute']:+7.3f} {unit}/min ({fitted['first']:.1f} → {fitted['last']:.1f})"


def summary(report: dict) -> list[str]:
    lines = [f"{report['name']}: {report['binary']}"]
    if report["error"]:
        lines.append("  FAILED:\n" + report["error"])
    labels = {"web_rss_mb": "web process RSS", "web_pss_mb": "web process PSS", "web_anon_mb": "web process anon",
              "shell_rss_mb": "shell RSS", "shell_pss_mb": "shell PSS", "shell_fds": "shell descriptors"}
    for key, label in labels.items():
        entry = report["fits"][key]
        unit = "" if key == "shell_fds" else "MB"
        lines.append(f"  {label:20} {describe(entry['all'], unit)}   halves: "
                     f"{describe(entry['first_half'], unit)} | {describe(entry['second_half'], unit)}")
    for screen, entry in report["elements"].items():
        lines.append(f"  page elements after {screen}: {describe(entry['all'], '')}")
    for heap, entry in report.get("js_heap_after_full_gc", {}).items():
        lines.append(f"  JS heap {heap} after {entry['collections']} full collections: {describe(entry['all'])}")
    visits = report["visits_after_warmup"]
    web = report["fits"]["web_rss_mb"]["all"]
    if web and visits:
        minutes = report["samples"][-1]["minute"] - report["samples"][0]["minute"]
        lines.append(f"  {visits} visits after the warm-up; web RSS per visit "
                     f"{web['per_minute'] * max(minutes, 1e-9) / max(visits, 1) * 1024:+.1f} kB")
    return lines


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values):+.3f}  (min {min(values):+.3f}, max {max(values):+.3f})"


def other_web_processes() -> int:
    """Web engine processes already running, of other soaks, tests or browsers."""
    return sum(1 for entry in Path("/proc").iterdir() if entry.name.isdigit() and is_web_process(int(entry.name)))


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=REPO / "build" / "tessavo")
    parser.add_argument("--vs", type=Path, help="a second executable, soaked side by side with the first")
    parser.add_argument("--mode", choices=MODES, default="cycle")
    parser.add_argument("--minutes", type=float, default=60.0, help="minutes measured after the warm-up")
    parser.add_argument("--warmup", type=float, default=5.0, help="minutes before the fit starts")
    parser.add_argument("--dwell", type=float, default=10.0, help="seconds on each screen")
    parser.add_argument("--gap", type=float, default=2.0, help="seconds on the board between visits of one screen")
    parser.add_argument("--sample", type=float, default=10.0, help="seconds between memory samples")
    parser.add_argument("--sessions", type=int, default=2000, help="sessions the stand-in holds")
    parser.add_argument("--runs", type=int, default=1, help="soaks of each executable (pairs with --vs)")
    parser.add_argument("--gc-log", action="store_true", help="fit the JavaScript heap left after full collections")
    parser.add_argument("--out", type=Path, help="JSON file for every sample (default: in the temporary folder)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, interrupted)

    binaries = {"A": args.binary.resolve()}
    if args.vs:
        binaries["B"] = args.vs.resolve()
    out = args.out or Path(tempfile.gettempdir()) / f"tessavo-soak-{args.mode}-{time.strftime('%Y%m%d-%H%M%S')}.json"
    print(f"mode {args.mode}: {args.warmup:g} min warm-up, then {args.minutes:g} min measured; "
          f"{args.dwell:g} s a screen; load average {os.getloadavg()[0]:.2f} at the start", flush=True)
    if others := other_web_processes():
        print(f"warning: {others} other web engine process(es) running: a soak beside another one "
              "grows in bursts of hundreds of MB that its fit reads as growth; measure alone", flush=True)

    runs = []
    for run in range(args.runs):
        soaks = [Soak(name, path, args) for name, path in binaries.items()]
        threads = [threading.Thread(target=soak.run) for soak in soaks]
        for thread in threads:
            thread.start()
        try:
            for thread in threads:
                while thread.is_alive():
                    thread.join(1)  # a short wait, so that Ctrl+C is seen
        except KeyboardInterrupt:
            STOP.set()
            for thread in threads:
                thread.join()
        reports = [soak.report() for soak in soaks]
        runs.append(reports)
        print(f"run {run + 1} of {args.runs}:")
        for report in reports:
            print("\n".join(summary(report)), flush=True)
        if STOP.is_set():
            break

    loads = [s["load"] for reports in runs for report in reports for s in report["samples"]]
    out.write_text(json.dumps({"args": {k: str(v) for k, v in vars(args).items()}, "runs": runs}, indent=1))
    if loads:
        print(f"load average during the soak: median {statistics.median(loads):.2f} "
              f"(min {min(loads):.2f}, max {max(loads):.2f})")
    for name in binaries:
        slopes = [r["fits"]["web_rss_mb"]["all"]["per_minute"] for reports in runs for r in reports
                  if r["name"] == name and r["fits"]["web_rss_mb"]["all"]]
        if slopes:
            print(f"{name} web process growth, MB/min over {len(slopes)} run(s): {spread(slopes)}")
    if len(binaries) == 2:
        pairs = [(a["fits"]["web_rss_mb"]["all"], b["fits"]["web_rss_mb"]["all"]) for a, b in runs]
        differences = [b["per_minute"] - a["per_minute"] for a, b in pairs if a and b]
        if differences:
            print(f"B-A web process growth, MB/min, pair by pair: {spread(differences)}")
    slopes = [r["fits"]["web_rss_mb"]["all"]["per_minute"] for reports in runs for r in reports
              if r["name"] == "A" and r["fits"]["web_rss_mb"]["all"]]
    if slopes and args.mode == "cycle":
        met = statistics.median(slopes) <= GOAL_MB_PER_MINUTE
        print(f"goal: A's web process grows at most {GOAL_MB_PER_MINUTE} MB/min: {'met' if met else 'NOT met'}")
    print(f"samples: {out}")
    return 1 if any(r["error"] for reports in runs for r in reports) else 0


if __name__ == "__main__":
    sys.exit(main())
