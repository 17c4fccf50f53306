#!/usr/bin/env python3
"""Script size: every script the front-end build emits, raw and brotli-compressed exactly as
the executable stores it (libbrotli, quality 11, default window), the first script (what
index.html loads before anything is shown: the entry script and the scripts it imports
statically) and all scripts together.

    python3 bench/script-size/run.py [--dist build/ui-dist] [--vs OTHER_DIST]

Goals: first script at most 120 KB (122,880 B) brotli, all scripts together at most
170,608 B brotli. The sizes are exact and the same on every machine, so one run is enough;
--vs prints a second build (say, of another commit) beside the first.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FIRST_GOAL = 120 * 1024
TOTAL_GOAL = 170_608

_library = ctypes.util.find_library("brotlienc")
if _library is None:
    sys.exit("libbrotlienc is missing (Debian package libbrotli1)")
_brotli = ctypes.CDLL(_library)
_brotli.BrotliEncoderMaxCompressedSize.restype = ctypes.c_size_t
_brotli.BrotliEncoderMaxCompressedSize.argtypes = [ctypes.c_size_t]
_brotli.BrotliEncoderCompress.restype = ctypes.c_int
_brotli.BrotliEncoderCompress.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
                                          ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                          ctypes.c_char_p]
QUALITY, WINDOW, MODE_GENERIC = 11, 22, 0  # as tools/embed_assets stores them


def brotli_size(data: bytes) -> int:
    size = ctypes.c_size_t(_brotli.BrotliEncoderMaxCompressedSize(len(data)) + 64)
    out = ctypes.create_string_buffer(size.value)
    if not _brotli.BrotliEncoderCompress(QUALITY, WINDOW, MODE_GENERIC, len(data), data,
                                         ctypes.byref(size), out):
        raise RuntimeError("brotli failed")
    return size.value


STATIC_IMPORT = re.compile(rb'(?:^|[;}\s])import\s*(?:[\w$*{][^;"\'()]*?from\s*)?["\'](\./[^"\']+\.js)["\']')


def first_scripts(dist: Path) -> list[str]:
    """The entry script named by index.html and, transitively, what it imports statically."""
    page = (dist / "index.html").read_text()
    entries = re.findall(r'<script[^>]*type="module"[^>]*src="/?([^"]+)"', page)
    todo, seen = list(entries), []
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.append(name)
        folder = str(Path(name).parent)
        for match in STATIC_IMPORT.findall((dist / name).read_bytes()):
            todo.append(str(Path(folder) / match.decode()[2:]))
    return seen


def measure(dist: Path) -> dict:
    scripts = {}
    for path in sorted(dist.rglob("*.js")):
        data = path.read_bytes()
        scripts[str(path.relative_to(dist))] = (len(data), brotli_size(data))
    first = first_scripts(dist)
    return {
        "scripts": scripts,
        "first": first,
        "first_raw": sum(scripts[name][0] for name in first),
        "first_brotli": sum(scripts[name][1] for name in first),
        "total_raw": sum(raw for raw, _ in scripts.values()),
        "total_brotli": sum(compressed for _, compressed in scripts.values()),
    }


def report(name: str, figures: dict) -> None:
    print(f"{name}:")
    for script, (raw, compressed) in sorted(figures["scripts"].items(), key=lambda item: -item[1][1]):
        mark = "  (first)" if script in figures["first"] else ""
        print(f"  {script:48s} {raw:9,d} B raw {compressed:9,d} B brotli{mark}")
    print(f"  first script:       {figures['first_raw']:9,d} B raw {figures['first_brotli']:9,d} B brotli"
          f"  goal <= {FIRST_GOAL:,d}: {'met' if figures['first_brotli'] <= FIRST_GOAL else 'NOT met'}")
    print(f"  all scripts:        {figures['total_raw']:9,d} B raw {figures['total_brotli']:9,d} B brotli"
          f"  goal <= {TOTAL_GOAL:,d}: {'met' if figures['total_brotli'] <= TOTAL_GOAL else 'NOT met'}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", type=Path, default=REPO / "build" / "ui-dist")
    parser.add_argument("--vs", type=Path, help="a second front-end build to print beside the first")
    args = parser.parse_args()
    report(str(args.dist), measure(args.dist))
    if args.vs:
        report(str(args.vs), measure(args.vs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
