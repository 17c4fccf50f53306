#!/usr/bin/env python3
"""Startup benchmark: time from process start to the first paint of the page, for the
shell (build/tessavo) and, side by side in the same run, for WebKitGTK's MiniBrowser
loading the same built index.html from a loopback HTTP server.

"First paint" is observed on the virtual screen: the moment most of a sample grid inside
the web view shows the page's own background colour (which the stylesheet sets, so the
page has been styled and painted). The colour is learned from a warm-up start of the
shell: the one that replaces the bare window's own colour and stays. Starts alternate between the two programs; each gets fresh per-user folders.
Prints both medians and their ratio.
"""

from __future__ import annotations

import argparse
import functools
import http.server
import os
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
from support.harness import DbusSession, ScratchHome, Xvfb, kill_tree, shell_environment  # noqa: E402

MINIBROWSER = Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
# Inside both windows and below MiniBrowser's toolbar.
WHITE = (255, 255, 255)  # the root window (Xvfb -wr)
GRID = [(x, y) for x in range(150, 1000, 50) for y in range(250, 650, 50)]


def grab(gdk, root):
    pixbuf = gdk.pixbuf_get_from_window(root, 0, 0, 1000, 650)
    if pixbuf is None:
        return None
    pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    return [tuple(pixels[y * stride + x * channels: y * stride + x * channels + 3]) for x, y in GRID]


def time_to_paint(command, env, colour, gdk, root, timeout=30.0) -> float:
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < timeout:
            samples = grab(gdk, root)
            if samples and sum(s == colour for s in samples) * 2 > len(samples):
                return time.monotonic() - start
            time.sleep(0.002)
        shot = Path(tempfile.gettempdir()) / "startup-bench-timeout.png"
        subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", str(shot)], check=False)
        raise TimeoutError(f"{command[0]} did not paint within {timeout}s; the screen is in {shot}")
    finally:
        kill_tree(process.pid)
        process.wait()
        time.sleep(0.3)  # the window is gone before the next start


def learn_colour(command, env, gdk, root, timeout=90.0):
    """The page's background: the colour that covers most of the view for 2 s after the
    bare window's own colour (the first one to replace the white root) gave way."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + timeout
        bare, candidate, since = None, None, time.monotonic()
        while time.monotonic() < deadline:
            samples = grab(gdk, root) or []
            dominant = max(set(samples), key=samples.count) if samples else None
            if bare is None and dominant not in (None, WHITE):
                bare = dominant
            if dominant != candidate:
                candidate, since = dominant, time.monotonic()
            elif (bare is not None and candidate not in (None, WHITE, bare)
                  and samples.count(candidate) * 2 > len(samples) and time.monotonic() - since > 2):
                return candidate
            time.sleep(0.05)
        raise TimeoutError("the shell's page never settled on a background colour")
    finally:
        kill_tree(process.pid)
        process.wait()
        time.sleep(0.3)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=Path, default=REPO / "build" / "tessavo")
    parser.add_argument("--dist", type=Path, default=REPO / "build" / "ui-dist")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "7")))
    args = parser.parse_args()
    if not MINIBROWSER.exists():
        sys.exit(f"{MINIBROWSER} is missing (Debian package libwebkit2gtk-4.1-0)")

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

    def fresh_env():
        scratch = ScratchHome(Path(tempfile.mkdtemp(prefix="tessavo-bench-")))
        return shell_environment(xvfb.display, bus.address, scratch)

    shell = [str(args.binary)]
    browser = [str(MINIBROWSER), url]
    try:
        colour = learn_colour(shell, fresh_env(), Gdk, root)
        print(f"page background colour: rgb{colour}")
        results = {"tessavo": [], "MiniBrowser": []}
        for run in range(args.runs):
            for name, command in (("tessavo", shell), ("MiniBrowser", browser)):
                seconds = time_to_paint(command, fresh_env(), colour, Gdk, root)
                results[name].append(seconds)
                print(f"run {run + 1}: {name:12s} {seconds * 1000:7.1f} ms", flush=True)
        shell_median = statistics.median(results["tessavo"])
        browser_median = statistics.median(results["MiniBrowser"])
        print(f"median tessavo:     {shell_median * 1000:7.1f} ms")
        print(f"median MiniBrowser: {browser_median * 1000:7.1f} ms")
        print(f"ratio tessavo / MiniBrowser: {shell_median / browser_median:.2f}")
    finally:
        server.shutdown()
        bus.stop()
        xvfb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
