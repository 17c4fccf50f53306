import { describe, expect, it } from "vitest";
import {
  lineSeconds,
  parseTranscript,
  separatedSpeakers,
  shownSpeakerName,
  speakerColours,
  speakerColumnChars,
  speakerHue,
} from "./transcript";

describe("parseTranscript", () => {
  it.each([
    { line: "[00:01:05] Speaker 3: hello", parsed: { at: "00:01:05", speaker: "Speaker 3", text: "hello" } },
    { line: "[00:01:05] Others 1: hi", parsed: { at: "00:01:05", text: "Others 1: hi" } },
    { line: "[00:00:02] You: see   you", parsed: { at: "00:00:02", speaker: "You", text: "see   you" } },
    { line: "[00:00:02] Others:", parsed: { at: "00:00:02", speaker: "Others", text: "" } },
    { line: "[00:00:02]Speaker 12:x", parsed: { at: "00:00:02", speaker: "Speaker 12", text: "x" } },
    { line: "[00:00:02] Priya: we ship", parsed: { at: "00:00:02", text: "Priya: we ship" } },
    { line: "[00:00:02] you: lower case", parsed: { at: "00:00:02", text: "you: lower case" } },
    { line: "[0:00:02] You: short hour", parsed: { text: "[0:00:02] You: short hour" } },
    { line: "You: no time", parsed: { text: "You: no time" } },
    { line: "  [00:00:02] You: leading blanks", parsed: { text: "  [00:00:02] You: leading blanks" } },
  ])("$line", ({ line, parsed }) => {
    expect(parseTranscript(line)).toEqual([parsed]);
  });

  it.each([
    { ends: "LF", end: "\n" },
    { ends: "CR LF", end: "\r\n" },
    { ends: "CR", end: "\r" },
  ])("reads $ends line ends alike", ({ end }) => {
    const text = ["[00:00:01] You: hello", "[00:00:04] Speaker 2: hi there", "", "plain note", ""].join(end);
    expect(parseTranscript(text)).toEqual([
      { at: "00:00:01", speaker: "You", text: "hello" },
      { at: "00:00:04", speaker: "Speaker 2", text: "hi there" },
      { text: "plain note" },
    ]);
  });

  it("drops empty and blank lines", () => {
    expect(parseTranscript("\n[00:00:01] You: a\n   \n\t\nplain\n")).toEqual([
      { at: "00:00:01", speaker: "You", text: "a" },
      { text: "plain" },
    ]);
  });
});

describe("speakers", () => {
  const lines = parseTranscript(
    ["[00:00:01] You: a", "[00:00:02] Speaker 2: b", "[00:00:03] Others: c", "[00:00:04] Speaker 1: d", "[00:00:05] Speaker 2: e"].join("\n"),
  );

  it("lists separated speakers in order of first appearance", () => {
    expect(separatedSpeakers(lines)).toEqual(["Speaker 2", "Speaker 1"]);
  });

  it("colours every speaker but You in order of appearance, Others included", () => {
    expect([...speakerColours(lines)]).toEqual([
      ["Speaker 2", "hsl(38, 70%, 62%)"],
      ["Others", "hsl(150, 70%, 62%)"],
      ["Speaker 1", "hsl(275, 70%, 62%)"],
    ]);
  });

  it("gives Others the first hue when You and Others are the only speakers", () => {
    expect([...speakerColours(parseTranscript("[00:00:01] You: a\n[00:00:02] Others: b"))]).toEqual([["Others", "hsl(38, 70%, 62%)"]]);
  });

  it.each([
    { n: 0, hue: 38 },
    { n: 9, hue: 215 },
    { n: 10, hue: 295 },
    { n: 11, hue: 73 },
    { n: 12, hue: 210 },
  ])("speaker $n takes hue $hue", ({ n, hue }) => {
    expect(speakerHue(n)).toBe(hue);
  });

  it.each<{ label: string; names: Record<string, string>; shown: string }>([
    { label: "Speaker 1", names: { "Speaker 1": "  Priya " }, shown: "Priya" },
    { label: "Speaker 1", names: { "Speaker 1": "   " }, shown: "Speaker 1" },
    { label: "Speaker 1", names: {}, shown: "Speaker 1" },
    { label: "You", names: { "Speaker 1": "Priya" }, shown: "You" },
  ])("$label with $names is shown as $shown", ({ label, names, shown }) => {
    expect(shownSpeakerName(label, names)).toBe(shown);
  });

  it.each([
    { names: [], chars: 4 },
    { names: ["Jo"], chars: 4 },
    { names: ["You", "Others"], chars: 7 },
    { names: ["Maximiliane Hohenberg"], chars: 17 },
  ])("the speaker column for $names is $chars characters", ({ names, chars }) => {
    expect(speakerColumnChars(names)).toBe(chars);
  });
});

it.each([
  { at: "01:02:03", seconds: 3723 },
  { at: "00:00:00", seconds: 0 },
  { at: "10:00:59", seconds: 36059 },
])("$at is $seconds seconds", ({ at, seconds }) => {
  expect(lineSeconds(at)).toBe(seconds);
});
