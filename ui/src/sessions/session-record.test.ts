import { describe, expect, it } from "vitest";
import { dateTimeText, displayName, hasBlockTracks, statisticsLine, sublineText, type SessionRecord } from "./session-record";

const started = "2026-03-02T09:30:00Z";

describe("row texts", () => {
  it.each([
    { name: "the label", record: { id: "s", label: "Sync", meeting: "Weekly", started_at: started }, shown: "Sync" },
    { name: "the meeting without a label", record: { id: "s", label: "", meeting: "Weekly", started_at: started }, shown: "Weekly" },
    { name: "the date-time text", record: { id: "s", label: null, started_at: started }, shown: new Date(started).toLocaleString() },
    { name: "the id without a valid start", record: { id: "20260302-093000", started_at: "later" }, shown: "20260302-093000" },
  ])("the name is $name", ({ record, shown }) => {
    expect(displayName(record)).toBe(shown);
  });

  it.each<{ record: SessionRecord; subline: string }>([
    { record: { id: "s" }, subline: "empty" },
    {
      record: {
        id: "s",
        transcript: true,
        audio: [{ track: "you" }, { track: "others" }],
        meta: { turns: { total: 12 }, summary: { text: "x" }, combined_from: ["a", "b"] },
      },
      subline: "12 turns · transcript · summary · 2 recordings · combined",
    },
    { record: { id: "s", audio: [{ track: "audio" }], meta: { turns: { total: 0 }, combined_from: [] } }, subline: "0 turns · 1 recording" },
    { record: { id: "s", transcript: false, meta: { summary: null } }, subline: "empty" },
  ])("subline $subline", ({ record, subline }) => {
    expect(sublineText(record)).toBe(subline);
  });

  it("shows the id when started_at is missing", () => {
    expect(dateTimeText({ id: "20260302-093000" })).toBe("20260302-093000");
  });
});

describe("statisticsLine", () => {
  it.each([
    { meta: undefined, line: "" },
    { meta: {}, line: "" },
    {
      meta: { turns: { total: 8, by_speaker: { You: 3, Others: 0, unlabeled: 5 } }, duration_seconds: 3725, words_total: 96 },
      line: "8 turns   •   You 3 · unlabeled 5   •   62:05   •   96 words",
    },
    { meta: { duration_seconds: 0, words_total: 0 }, line: "0:00" },
    { meta: { turns: { by_speaker: { Others: 2 } } }, line: "Others 2" },
  ])("$line", ({ meta, line }) => {
    expect(statisticsLine(meta)).toBe(line);
  });
});

it.each([
  { tracks: ["you", "others"], blocks: false },
  { tracks: ["you-1", "you-2"], blocks: true },
  { tracks: ["audio-x"], blocks: false },
])("tracks $tracks hold blocks: $blocks", ({ tracks, blocks }) => {
  expect(hasBlockTracks({ id: "s", audio: tracks.map((track) => ({ track })) })).toBe(blocks);
});
