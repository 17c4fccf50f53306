import { afterEach, describe, expect, it, vi } from "vitest";
import { pollStatus } from "./poll";

afterEach(() => {
  vi.useRealTimers();
});

/** A poll over scripted reads (an Error entry fails that read); the last entry repeats. */
function scripted(reads: (number | Error)[], stallMs = 1000) {
  let index = 0;
  const seen: number[] = [];
  const poll = pollStatus<number>({
    intervalMs: 100,
    maxFailedReads: 3,
    stallMs,
    read: async () => {
      const next = reads[Math.min(index++, reads.length - 1)]!;
      if (next instanceof Error) throw next;
      return next;
    },
    onStatus: (value) => {
      seen.push(value);
      return value >= 100;
    },
  });
  return { poll, seen };
}

describe("pollStatus", () => {
  const fail = new Error("read failed");

  it.each([
    { name: "ends when the status says so", reads: [10, 50, 100], end: { ended: true, status: 100 }, seen: [10, 50, 100] },
    { name: "skips a few failed reads", reads: [10, fail, fail, 50, 100], end: { ended: true, status: 100 }, seen: [10, 50, 100] },
    { name: "gives up after failed reads in a row", reads: [10, fail, fail, fail], end: { ended: false, reason: "unreachable", error: fail }, seen: [10] },
    { name: "gives up on a status that stopped changing", reads: [10, 20, 20], end: { ended: false, reason: "stalled" }, seen: [10, 20] },
    { name: "keeps going while the status changes", reads: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100], end: { ended: true, status: 100 }, seen: [] },
  ])("$name", async ({ reads, end, seen }) => {
    vi.useFakeTimers();
    const { poll, seen: statuses } = scripted(reads);
    let result: unknown;
    void poll.done.then((value) => (result = value));
    await vi.advanceTimersByTimeAsync(5000);
    expect(result).toEqual(end);
    if (seen.length > 0) expect(statuses.slice(0, seen.length)).toEqual(seen);
  });

  it("stop ends the reads and leaves the wait unsettled", async () => {
    vi.useFakeTimers();
    const { poll, seen } = scripted([10, 20, 30, 100]);
    let settled = false;
    void poll.done.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(150);
    poll.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect([seen, settled]).toEqual([[10], false]);
  });
});
