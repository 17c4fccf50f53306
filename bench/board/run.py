#!/usr/bin/env python3
"""Board benchmark: the to-do board with 1,000 to-dos in WebKitGTK (MiniBrowser, driven
through WebKitWebDriver under Xvfb at 1100 x 720).

Figures, all measured in the page:
- first render: mounting the board with the to-dos already read, up to finished style
  and layout ("to layout"), and up to the start of the next frame ("to next frame"); a
  long column mounts its first cards at once and the rest in batches after painting,
  so also the time until every card is mounted and laid out;
- refresh of one changed card: the board's own `TaskStore.refresh()` of a reply in which
  one to-do's text changed, up to finished layout ("store"), side by side with handing
  the same reply over as all-new records ("replace", every card re-rendered); the two
  alternate batch by batch, each batch timing several refreshes (the page's clock ticks
  in whole milliseconds). The cards whose DOM changed are listed for the first refresh of
  each batch: the store's refresh touches only the changed card.

    python3 bench/board/run.py [--count 1000] [--renders 15] [--batches 15] [--per-batch 10]

Builds the benchmark page from bench/board/page with ui/'s own tools (npm ci first).
"""

from __future__ import annotations

import argparse
import functools
import http.server
import json
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from support.harness import DbusSession, ScratchHome, WebDriver, Xvfb, kill_tree, shell_environment, start_driver  # noqa: E402

MINIBROWSER = Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")


def build_page(out: Path) -> None:
    subprocess.run(["node", str(REPO / "bench" / "board" / "build.mjs"), str(out)], cwd=REPO / "ui", check=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


def serve(folder: Path) -> http.server.ThreadingHTTPServer:
    handler = functools.partial(QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def spread(values: list[float]) -> str:
    return f"median {statistics.median(values):7.2f} ms  (min {min(values):.2f}, max {max(values):.2f}, n={len(values)})"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--renders", type=int, default=15)
    parser.add_argument("--batches", type=int, default=15)
    parser.add_argument("--per-batch", type=int, default=10)
    args = parser.parse_args()
    if not MINIBROWSER.exists():
        sys.exit(f"{MINIBROWSER} is missing (Debian package libwebkit2gtk-4.1-0)")

    work = Path(tempfile.mkdtemp(prefix="board-bench-"))
    build_page(work / "page")
    server = serve(work / "page")
    xvfb = Xvfb()
    bus = DbusSession()
    driver_process = None
    try:
        env = shell_environment(xvfb.display, bus.address, ScratchHome(work / "user"))
        driver_process, url = start_driver(env, work / "webdriver.log")
        driver = WebDriver.new_session(url, MINIBROWSER, ["--automation"])
        driver.set_window_rect(width=1100, height=720)
        driver.navigate(f"http://127.0.0.1:{server.server_address[1]}/index.html")
        options = {"count": args.count, "renders": args.renders, "batches": args.batches, "perBatch": args.per_batch}
        result = driver.execute_async_script(
            # Started from a page task: effects scheduled inside the driver's own script
            # evaluation do not run.
            "const [options, done] = arguments;"
            "setTimeout(() => window.__boardBench(options).then("
            "  done, (error) => done({ error: String(error) + '\\n' + (error && error.stack) })), 0);",
            options, timeout=600)
        driver.delete()
    finally:
        if driver_process is not None:
            kill_tree(driver_process.pid)
        bus.stop()
        xvfb.stop()
        server.shutdown()
    if "error" in result:
        sys.exit(result["error"])

    renders = result["renders"]
    store, replace = result["perRefresh"]["store"], result["perRefresh"]["replace"]
    ratios = [a / b for a, b in zip(store, replace) if b > 0]
    print(f"board with {args.count} to-dos, {result['cards']} cards left mounted after the run (expected 0)")
    print(f"first render, script only:   {spread([r['script'] for r in renders])}")
    print(f"first render, to layout:     {spread([r['render'] for r in renders])}   goal <= 300 ms")
    print(f"first render, to next frame: {spread([r['painted'] for r in renders])}")
    print(f"every card mounted and laid out: {spread([r['complete'] for r in renders])}")
    print(f"refresh, one card changed:   {spread(store)}   goal <= 16 ms")
    print(f"same reply as new records:   {spread(replace)}")
    print(f"store / new records, per batch: median {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f})")
    print("cards touched by the store's refresh (changed id, then touched):",
          json.dumps(result["touched"]["store"][:5]))
    exact = all(len(entry) == 2 and entry[0] == entry[1] for entry in result["touched"]["store"])
    print(f"store refresh touched only the changed card in every batch: {exact}")


if __name__ == "__main__":
    main()
