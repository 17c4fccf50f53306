import { describe, expect, it } from "vitest";
import { highlightEvidence } from "./evidence";

const hits = (excerpt: string, evidence: string[]) =>
  highlightEvidence(excerpt, evidence)
    .filter((segment) => segment.hit)
    .map((segment) => segment.text);

describe("highlightEvidence", () => {
  it.each([
    { name: "plain phrase, any case", excerpt: "We Ship on Friday.", evidence: ["ship on friday"], hits: ["Ship on Friday"] },
    { name: "full stop and parenthesis are literal", excerpt: "It costs (a lot). Really.", evidence: ["(a lot)."], hits: ["(a lot)."] },
    { name: "a full stop matches no other character", excerpt: "version 1x2", evidence: ["1.2"], hits: [] },
    { name: "two blanks match one blank or a line break", excerpt: "send the\ninvite, send  the invite", evidence: ["send  the invite"], hits: ["send the\ninvite", "send  the invite"] },
    { name: "every occurrence", excerpt: "ok, ok and ok", evidence: ["ok"], hits: ["ok", "ok", "ok"] },
    { name: "earlier phrase wins at one position", excerpt: "the beta invite", evidence: ["the beta", "the beta invite"], hits: ["the beta"] },
    { name: "blank phrases are dropped", excerpt: "nothing marked", evidence: ["", "   "], hits: [] },
    { name: "a blank phrase beside a real one yields no empty hits", excerpt: "ok then ok", evidence: ["", "ok", "  "], hits: ["ok", "ok"] },
    { name: "regex specials stay literal", excerpt: "a+b=c? [x] {y} ^$ | \\", evidence: ["a+b=c?", "[x] {y} ^$ | \\"], hits: ["a+b=c?", "[x] {y} ^$ | \\"] },
  ])("$name", ({ excerpt, evidence, hits: expected }) => {
    expect(hits(excerpt, evidence)).toEqual(expected);
  });

  it("segments always join back to the whole excerpt, with no empty segment", () => {
    const segments = highlightEvidence("a, b,  c", ["", ",", " "]);
    expect(segments.map((segment) => segment.text).join("")).toBe("a, b,  c");
    expect(segments.every((segment) => segment.text !== "")).toBe(true);
  });

  it("keeps the text around the hits in order", () => {
    expect(highlightEvidence("before HIT after", ["hit"])).toEqual([
      { text: "before ", hit: false },
      { text: "HIT", hit: true },
      { text: " after", hit: false },
    ]);
  });

  it.each([
    { excerpt: "", evidence: ["x"], segments: [] },
    { excerpt: "all plain", evidence: [], segments: [{ text: "all plain", hit: false }] },
    { excerpt: "all plain", evidence: [" "], segments: [{ text: "all plain", hit: false }] },
  ])("edge: excerpt $excerpt with $evidence", ({ excerpt, evidence, segments }) => {
    expect(highlightEvidence(excerpt, evidence)).toEqual(segments);
  });
});
