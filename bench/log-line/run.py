#!/usr/bin/env python3
"""What one log line costs, in nanoseconds: through a writer that keeps its handle (a
child's output pump) and through the shell's log (a writer per line).

    python3 bench/log-line/run.py --binary build/log_line_bench \
        [--baseline OTHER_LOG_LINE_BENCH] [--rounds 21] [--lines 20000]

Each round runs every executable once (a batch of --lines lines per case), in turns that
swap order from round to round, so a machine that slows down slows them all. The report
gives each case's median and spread (10th to 90th percentile) and, with --baseline, the
ratio binary / baseline of each round, with its median and spread.
"""

import argparse
import json
import statistics
import subprocess


def spread(values):
    ordered = sorted(values)
    at = lambda share: ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]
    return statistics.median(ordered), at(0.1), at(0.9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--lines", type=int, default=20000)
    args = parser.parse_args()

    programs = {"binary": args.binary}
    if args.baseline:
        programs["baseline"] = args.baseline
    samples = {name: [] for name in programs}
    for round_number in range(args.rounds):
        order = list(programs.items())
        if round_number % 2:
            order.reverse()
        for name, program in order:
            out = subprocess.run([program, "--lines", str(args.lines)], check=True,
                                 capture_output=True, text=True).stdout
            samples[name].append(json.loads(out))

    cases = ("kept", "shell")
    print(f"ns per line, {args.rounds} rounds of {args.lines} lines: median (p10 to p90)")
    for name, rounds in samples.items():
        for case in cases:
            median, low, high = spread([r[case] for r in rounds])
            print(f"  {name:8} {case:5}  {median:8.0f}  ({low:.0f} to {high:.0f})")
    if args.baseline:
        for case in cases:
            ratios = [new[case] / old[case] for new, old in zip(samples["binary"], samples["baseline"])]
            median, low, high = spread(ratios)
            print(f"  ratio    {case:5}  {median:8.3f}  ({low:.3f} to {high:.3f})")


if __name__ == "__main__":
    main()
