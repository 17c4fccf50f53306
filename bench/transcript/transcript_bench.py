#!/usr/bin/env python3
"""Sessions screen benchmark, in the real window against the stand-in backend.

Each figure is measured in the page (performance.now, whole milliseconds) beside a small
baseline in the same run, interleaved (large, small, large, small, …):

- list: from the click on "Sessions" (coming from the board) to the first frame showing
  the list, 2,000 sessions against the seeded few. The screen shows the list it loaded
  last at once and loads it again behind it, so this is the page's own work;
- list transport: GET /sessions through the shell and parsed, for the same two sizes;
- transcript: from the click on a session to the first frame showing its transcript,
  10,000 lines against a seeded session of about 200 lines; the backend's reply and its
  way through the shell are included;
- transcript transport: that transcript's GET through the shell, parsed, alone;
- keystroke: the cost of one keystroke in the rename box (the input event, the page's
  update, style and layout), averaged over a batch, with the 2,000-session list and the
  10,000-line transcript shown, against the seeded list and the short transcript;
- find: with that transcript shown, Ctrl+F to the first frame showing the matches of
  the last query, then the cost of one keystroke in the find field (search, paint,
  style and layout) averaged over a batch, and of one step to the next match (drawing
  its line where it is not drawn) averaged over a batch, each to the next frame.

"First frame" is the first animation frame after the page's content shows the awaited
state (the paint of that frame follows at once). The player bar is closed before each
transcript is opened, so that tearing down the previous session's audio players does
not fall into the figure; loading the new session's audio follows the transcript.

Prints each figure's median, minimum and maximum in milliseconds and the ratio of the
medians. RUNS (or --runs) sets the number of measurements of each (default 7).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import DbusSession, ScratchHome, Xvfb, shell_environment, start_shell, wait_until  # noqa: E402

SMALL_SESSION = "20260302-093000"
KEYSTROKES = 100

# Clicks `selector` and resolves with the milliseconds to the first animation frame after
# the page shows what is awaited: {"rows": n} a list of n sessions, {"lines": n} a
# transcript of n lines. (The page's policy allows no code built from text, so the test
# is written out here.)
TIME_TO_FRAME = """
const [selector, awaited, done] = arguments;
const shown = () => {
  if (awaited.rows !== undefined) {
    const list = document.querySelector("[data-testid=session-list]");
    return !!list && list.dataset.count === String(awaited.rows) && !!list.querySelector("[data-session-id]");
  }
  const box = document.querySelector("[data-testid=transcript]");
  return !!box && box.dataset.lines === String(awaited.lines) && !!box.querySelector(".transcript-line");
};
const target = document.querySelector(selector);
if (!target) { done({ error: "nothing matches " + selector }); return; }
let start = 0;
const watch = new MutationObserver(() => {
  if (!shown()) return;
  watch.disconnect();
  requestAnimationFrame(() => done({ ms: performance.now() - start }));
});
watch.observe(document.body, { subtree: true, childList: true, attributes: true });
start = performance.now();
target.click();
"""

# A backend GET through the shell, parsed, as the page's API client does it.
TRANSPORT = """
const [path, done] = arguments;
const start = performance.now();
window.__TESSAVO__.invoke("backend_request", { method: "GET", path, body: null }).then(
  (reply) => { JSON.parse(reply.body); done({ ms: performance.now() - start }); },
  (error) => done({ error: String(error) }));
"""

# The mean cost of one keystroke in the focused rename box over a batch: each keystroke
# changes the value, fires the input event, lets the page's update run and forces style
# and layout, as the next frame would.
KEYSTROKE_COST = """
const [count, done] = arguments;
const input = document.querySelector("[data-session-id] input[aria-label='Session name']");
if (!input) { done({ error: "no rename box" }); return; }
input.focus();
(async () => {
  const start = performance.now();
  for (let i = 0; i < count; i += 1) {
    input.value += String.fromCharCode(97 + (i % 26));
    input.dispatchEvent(new InputEvent("input", { bubbles: true, data: "x", inputType: "insertText" }));
    await Promise.resolve();
    void document.body.offsetHeight;
  }
  const ms = (performance.now() - start) / count;
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  done({ ms });
})();
"""


# Ctrl+F to the first frame after the counter shows the matches.
FIND_OPEN = """
const done = arguments[0];
const start = performance.now();
window.dispatchEvent(new KeyboardEvent("keydown", { key: "f", ctrlKey: true, bubbles: true }));
const check = () => {
  const field = document.querySelector("[data-testid=find-bar] input");
  const count = document.querySelector("[data-testid=find-count]");
  // The first opening has no query yet, so nothing to count.
  if (field && (field.value.trim() === "" || count.textContent !== "")) {
    requestAnimationFrame(() => done({ ms: performance.now() - start }));
  } else setTimeout(check, 0);
};
check();
"""

# The mean cost of one keystroke in the find field over a batch (each to the next frame).
FIND_TYPE = """
const [query, done] = arguments;
const input = document.querySelector("[data-testid=find-bar] input");
(async () => {
  const start = performance.now();
  for (let i = 1; i <= query.length; i += 1) {
    input.value = query.slice(0, i);
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await new Promise((frame) => requestAnimationFrame(frame));
  }
  done({ ms: (performance.now() - start) / query.length });
})();
"""

# The mean cost of one step to the next match over a batch (each to the next frame but one,
# so that a line that had to be drawn is), then the bar closed.
FIND_STEP = """
const [steps, done] = arguments;
(async () => {
  const start = performance.now();
  for (let i = 0; i < steps; i += 1) {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "F3", bubbles: true }));
    await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
  }
  const ms = (performance.now() - start) / steps;
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  done({ ms });
})();
"""
FIND_QUERY = "linux build"
FIND_STEPS = 20


class Standin:
    def __init__(self, data_dir: Path):
        path = data_dir / "backend-runtime.json"
        info = wait_until(lambda: path.exists() and json.loads(path.read_text()), timeout=60, what="runtime file")
        self.base, self.token = f"http://{info['host']}:{info['port']}", info["token"]

    def control(self, action: str, body: dict) -> dict:
        request = urllib.request.Request(f"{self.base}/__standin/{action}", data=json.dumps(body).encode(),
                                         method="POST", headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read())


class Page:
    def __init__(self, session):
        self.driver = session.driver

    def run(self, script, *args) -> float:
        reply = self.driver.execute_async_script(script, *args, timeout=300)
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["ms"]

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def nav(self, label: str) -> None:
        self.js("[...document.querySelectorAll('header nav button')].find((b) => b.textContent.trim() === arguments[0])"
                ".id = 'bench-nav-' + arguments[0];", label)

    def show_board(self) -> None:
        self.nav("Board")
        self.js("document.getElementById('bench-nav-Board').click();")
        wait_until(lambda: self.js("return !document.querySelector('.sessions-screen');"), timeout=30, what="the board")

    def open_sessions(self, rows: int) -> float:
        """Board → Sessions; the time to the first frame showing `rows` sessions."""
        self.show_board()
        self.nav("Sessions")
        return self.run(TIME_TO_FRAME, "#bench-nav-Sessions", {"rows": rows})

    def settle_list(self, rows: int) -> None:
        wait_until(lambda: self.js("const l = document.querySelector('[data-testid=session-list]');"
                                   "return !!l && l.dataset.count === String(arguments[0]);", rows),
                   timeout=120, what=f"a list of {rows}")

    def close_player(self) -> None:
        self.js("const b = document.querySelector(\"[aria-label='Stop and close the player']\"); if (b) b.click();")
        wait_until(lambda: self.js("return !document.querySelector('audio');"), timeout=30, what="the player closed")
        time.sleep(0.5)

    def open_transcript(self, session_id: str, lines: int) -> float:
        self.close_player()
        ms = self.run(TIME_TO_FRAME, f"[data-session-id='{session_id}'] .session-select", {"lines": lines})
        # Let the player bar load the session's audio before the next step.
        wait_until(lambda: self.js("return !!document.querySelector('audio') || "
                                   "!!document.querySelector('[data-testid=player-bar]');"), timeout=60,
                   what="the player bar")
        return ms

    def find(self) -> tuple[float, float, float]:
        """Opening the find bar, a keystroke in it and a step, each in milliseconds."""
        self.js("document.activeElement?.blur();")
        opened = self.run(FIND_OPEN)
        typed = self.run(FIND_TYPE, FIND_QUERY)
        stepped = self.run(FIND_STEP, FIND_STEPS)
        return opened, typed, stepped

    def transport(self, path: str) -> float:
        return self.run(TRANSPORT, path)

    def keystroke(self, session_id: str) -> float:
        self.js("document.querySelector(`[data-session-id='${arguments[0]}'] button[aria-label^='Rename session']`)"
                ".click();", session_id)
        wait_until(lambda: self.js("return !!document.querySelector(\"[data-session-id] input[aria-label='Session name']\");"),
                   timeout=30, what="the rename box")
        return self.run(KEYSTROKE_COST, KEYSTROKES)


def figures(values: list[float]) -> str:
    return f"median {statistics.median(values):7.1f}  min {min(values):7.1f}  max {max(values):7.1f}"


def report(name: str, large: list[float], small: list[float]) -> None:
    ratio = statistics.median(large) / max(statistics.median(small), 0.001)
    print(f"{name}\n  large: {figures(large)} ms\n  small: {figures(small)} ms\n  ratio of medians: {ratio:.2f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=str(REPO / "build" / "tessavo"))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "7")))
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--lines", type=int, default=10000)
    args = parser.parse_args()

    xvfb = Xvfb()
    bus = DbusSession()
    folder = Path(tempfile.mkdtemp(prefix="transcript-bench-"))
    scratch = ScratchHome(folder / "user")
    session = start_shell(Path(args.binary).resolve(), shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, folder / "webdriver.log")
    try:
        session.wait_page_ready()
        session.driver.set_window_rect(width=1100, height=720)
        page = Page(session)
        wait_until(lambda: page.js("return document.querySelector('[data-connection]').dataset.connection;")
                   == "connected", timeout=60, what="connected")
        standin = Standin(scratch.data_dir)
        long_id = standin.control("sessions/long", {"lines": args.lines})["id"]
        few = standin.control("sessions/fill", {"count": 0})["count"]
        sizes = {"large": args.sessions, "small": few}
        texts = {"large": (long_id, args.lines), "small": (SMALL_SESSION, None)}
        results = {name: {"large": [], "small": []} for name in
                   ("list", "list transport", "transcript", "transcript transport", "keystroke",
                    "find open", "find keystroke", "find step")}

        def trial(size: str, counted: bool) -> None:
            rows = sizes[size]
            standin.control("sessions/fill", {"count": rows})
            # Load the list once so the screen has it, then measure a reopen.
            page.open_sessions(rows)
            page.settle_list(rows)
            list_ms = page.open_sessions(rows)
            transport_ms = page.transport("/sessions")
            sid, lines = texts[size]
            text_ms = page.open_transcript(sid, lines)
            text_transport_ms = page.transport(f"/sessions/{sid}/transcript")
            key_ms = page.keystroke(sid)
            find_ms = page.find()
            if counted:
                for name, value in (("list", list_ms), ("list transport", transport_ms), ("transcript", text_ms),
                                    ("transcript transport", text_transport_ms), ("keystroke", key_ms),
                                    ("find open", find_ms[0]), ("find keystroke", find_ms[1]),
                                    ("find step", find_ms[2])):
                    results[name][size].append(value)

        # The short transcript's line count, as the page parses it.
        standin.control("sessions/fill", {"count": few})
        page.open_sessions(few)
        page.settle_list(few)
        page.js(f"document.querySelector(\"[data-session-id='{SMALL_SESSION}'] .session-select\").click();")
        small_lines = wait_until(lambda: int(page.js(
            "const b = document.querySelector('[data-testid=transcript]'); return b ? Number(b.dataset.lines) : 0;")),
            timeout=60, what="the short transcript")
        texts["small"] = (SMALL_SESSION, small_lines)

        for counted in [False] + [True] * args.runs:
            trial("large", counted)
            trial("small", counted)

        print(f"{args.runs} runs each, interleaved; large = {args.sessions} sessions / {args.lines} lines, "
              f"small = {few} sessions / {small_lines} lines; milliseconds")
        report("list: click on Sessions to the first frame showing the list", results["list"]["large"],
               results["list"]["small"])
        report("list transport: GET /sessions through the shell, parsed", results["list transport"]["large"],
               results["list transport"]["small"])
        report("transcript: click on a session to the first frame showing its transcript",
               results["transcript"]["large"], results["transcript"]["small"])
        report("transcript transport: GET of the transcript through the shell, parsed",
               results["transcript transport"]["large"], results["transcript transport"]["small"])
        report(f"keystroke in the rename box (mean of {KEYSTROKES})", results["keystroke"]["large"],
               results["keystroke"]["small"])
        report(f"find: Ctrl+F to the first frame showing the matches of {FIND_QUERY!r}",
               results["find open"]["large"], results["find open"]["small"])
        report(f"find: one keystroke in the field, to the next frame (mean of {len(FIND_QUERY)})",
               results["find keystroke"]["large"], results["find keystroke"]["small"])
        report(f"find: one step to the next match, to the frame after next (mean of {FIND_STEPS})",
               results["find step"]["large"], results["find step"]["small"])
    finally:
        session.close()
        bus.stop()
        xvfb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
