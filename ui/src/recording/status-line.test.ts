import { describe, expect, it } from "vitest";
import { levelSourceName, shortcutHint, statusLineText } from "./status-line";

describe("statusLineText", () => {
  it.each([
    { status: { state: "error", error: "mic exploded" }, note: "", text: "mic exploded — details in out/recorder-errors.log" },
    { status: { state: "error", error: "" }, note: "ignored", text: "unknown error — details in out/recorder-errors.log" },
    {
      status: { state: "starting", model: "small.en", download_mb: null, loading_seconds: 75 },
      note: "",
      text: 'Preparing model "small.en" — first run downloads it · 1:15',
    },
    {
      status: { state: "starting", model: "medium", download_mb: 240, loading_seconds: 0 },
      note: "",
      text: 'Preparing model "medium" — 240 MB on disk (one-time download)',
    },
    {
      status: { state: "starting", model: "medium", download_mb: 0, loading_seconds: 5 },
      note: "",
      text: 'Preparing model "medium" — 0 MB on disk · 0:05 (one-time download)',
    },
    { status: { state: "recording", warning: "Echo detected" }, note: "Saved", text: "Saved" },
    { status: { state: "recording", warning: "Echo detected" }, note: "", text: "Echo detected" },
    { status: { state: "idle" }, note: "", text: "" },
  ])("$status.state with note '$note' reads '$text'", ({ status, note, text }) => {
    expect(statusLineText(status, note)).toBe(text);
  });
});

describe("shortcutHint", () => {
  it.each([
    { registration: { status: "ok", chord: "CommandOrControl+Alt+M" }, hint: " (CommandOrControl+Alt+M)" },
    { registration: { status: "error", chord: "CommandOrControl+Alt+M" }, hint: "" },
    { registration: { status: "off", chord: "" }, hint: "" },
    { registration: undefined, hint: "" },
  ])("$registration gives '$hint'", ({ registration, hint }) => {
    expect(shortcutHint(registration)).toBe(hint);
  });
});

it("names the microphone source mic", () => {
  expect([levelSourceName("input"), levelSourceName("system")]).toEqual(["mic", "system"]);
});
