import { describe, expect, it } from "vitest";
import { searchedText } from "./ask.svelte";
import { defaultEngine, retranscriptionMessage, separationMessage, speakerCount } from "./speech-jobs.svelte";

describe("the speech engine chosen by default", () => {
  it.each([
    {
      name: "an available Parakeet",
      engines: [{ id: "whisper", available: true }, { id: "parakeet", available: true }],
      chosen: "parakeet",
    },
    {
      name: "the first available without Parakeet",
      engines: [{ id: "remote", available: false }, { id: "whisper", available: true }, { id: "other", available: true }],
      chosen: "whisper",
    },
    {
      name: "the first available when Parakeet is not",
      engines: [{ id: "parakeet", available: false }, { id: "whisper", available: true }],
      chosen: "whisper",
    },
    { name: "the first entry when none is available", engines: [{ id: "remote", available: false }, { id: "x" }], chosen: "remote" },
    { name: "nothing from an empty list", engines: [], chosen: undefined },
  ])("$name", ({ engines, chosen }) => {
    expect(defaultEngine(engines)?.id).toBe(chosen);
  });
});

it.each([
  { value: 25, sent: 20 },
  { value: -3, sent: 0 },
  { value: "", sent: 0 },
  { value: null, sent: 0 },
  { value: "7", sent: 7 },
  { value: "seven", sent: 0 },
  { value: 2.6, sent: 3 },
])("people on this call $value is sent as $sent", ({ value, sent }) => {
  expect(speakerCount(value)).toBe(sent);
});

describe("result lines", () => {
  it.each([
    {
      result: { speakers: 1, suggestions: {}, method: "relabel" },
      line: "Found 1 speaker. re-summarize if you want an updated summary.",
    },
    {
      result: { speakers: 3, suggestions: { "Speaker 1": {}, "Speaker 2": {} }, method: "retranscribe" },
      line: "Found 3 speakers, recognized 2 from past sessions. Transcript regenerated; re-summarize if you want an updated summary.",
    },
    { result: {}, line: "Found 0 speakers. re-summarize if you want an updated summary." },
  ])("separation: $line", ({ result, line }) => {
    expect(separationMessage(result)).toBe(line);
  });

  it.each([
    { result: { turns: 42 }, line: "Re-transcribed — 42 turns. Summary cleared; re-summarize if you want one." },
    { result: {}, line: "Re-transcribed — 0 turns. Summary cleared; re-summarize if you want one." },
  ])("re-transcription: $line", ({ result, line }) => {
    expect(retranscriptionMessage(result)).toBe(line);
  });

  it.each([
    { entry: { question: "q", answer: "a", scope: "all" as const }, text: "· searched all sessions" },
    { entry: { question: "q", answer: "a", scope: "all" as const, sessions_searched: 6, sessions_read: ["a", "b"] }, text: "· searched 6, read 2 sessions" },
    { entry: { question: "q", answer: "a", scope: "all" as const, sessions_searched: 4, sessions_read: [] }, text: "· searched 4 sessions" },
  ])("a question across all sessions: $text", ({ entry, text }) => {
    expect(searchedText(entry)).toBe(text);
  });
});
