import { afterEach, describe, expect, it } from "vitest";
import { feedFields, feedTime, zoneLabel } from "./feed-format";

// Node reads the time zone from TZ whenever it changes.
declare const process: { env: Record<string, string | undefined> };
const zone = process.env.TZ;
afterEach(() => {
  process.env.TZ = zone;
});

describe("feedTime", () => {
  it.each([
    { ts: undefined, local: false, shown: "??" },
    { ts: "", local: true, shown: "??" },
    { ts: 1767225600, local: false, shown: "??" },
    { ts: "2026-03-02T09:30:05.123Z", local: false, shown: "09:30:05.123" },
    // India is 5:30 ahead of UTC, so the minutes move too.
    { ts: "2026-03-02T09:30:05.123Z", local: true, shown: "15:00:05.123" },
    { ts: "2026-03-02T22:04:09.007Z", local: true, shown: "03:34:09.007" },
    // Not a time: the UTC slice, whatever it holds.
    { ts: "yesterday at noon, roughly", local: true, shown: "t noon, roug" },
  ])("$ts in local=$local shows $shown", ({ ts, local, shown }) => {
    process.env.TZ = "Asia/Kolkata";
    expect(feedTime(ts, local)).toBe(shown);
  });
});

describe("feedFields", () => {
  const ofLength = (length: number) => ({ k: "x".repeat(length - '{"k":""}'.length) });

  it.each([
    { name: "null", fields: null, shown: "" },
    { name: "absent", fields: undefined, shown: "" },
    { name: "empty object", fields: {}, shown: "" },
    { name: "small object", fields: { path: "/health", ok: false }, shown: '{"path":"/health","ok":false}' },
    { name: "160 characters", fields: ofLength(160), shown: JSON.stringify(ofLength(160)) },
    { name: "161 characters", fields: ofLength(161), shown: JSON.stringify(ofLength(161)).slice(0, 160) + "…" },
  ])("$name", ({ fields, shown }) => {
    expect(feedFields(fields)).toBe(shown);
  });
});

describe("zoneLabel", () => {
  it.each([
    { local: false, tz: "Europe/Berlin", shown: "UTC" },
    { local: true, tz: "UTC", shown: "UTC" },
    { local: true, tz: "America/New_York", shown: "EST" },
  ])("local=$local in $tz reads $shown", ({ local, tz, shown }) => {
    process.env.TZ = tz;
    expect(zoneLabel(local, new Date("2026-01-15T12:00:00Z"))).toBe(shown);
  });
});
