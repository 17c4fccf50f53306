import { describe, expect, it } from "vitest";
import { formatBytes, formatClock, formatDateTime, formatDuration } from "./format";

describe("formatClock", () => {
  it.each([
    [0, "0:00"],
    [5, "0:05"],
    [65, "1:05"],
    [59.9, "0:59"],
    [3725, "62:05"],
  ])("%s s gives %s", (seconds, text) => expect(formatClock(seconds)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [59.4, "59s"],
    [59.6, "60s"],
    [90, "2m"],
    [3599, "1h 0m"],
    [3600, "1h 0m"],
    [5430, "1h 31m"],
  ])("%s s gives %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("formatBytes", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1048576 * 1.25, "1.3 MB"],
    [5 * 1024 ** 4, "5 TB"],
    [9.97 * 1024, "10 KB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%s gives %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("formatDateTime", () => {
  const iso = "2026-02-03T14:05:00Z";
  it.each([
    { value: iso, fallback: "—", expected: new Date(iso).toLocaleString() },
    { value: null, fallback: "—", expected: "—" },
    { value: undefined, fallback: "never", expected: "never" },
    { value: "", fallback: "—", expected: "—" },
    { value: "not a date", fallback: "unknown", expected: "unknown" },
  ])("$value gives $expected", ({ value, fallback, expected }) => expect(formatDateTime(value, fallback)).toBe(expected));
});
