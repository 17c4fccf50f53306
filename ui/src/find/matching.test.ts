import { afterEach, describe, expect, it } from "vitest";
import { findMatches, findRanges, matchOffsets, needleOf, onlyExcludedChanges, type FindSource, type Match } from "./matching";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("matchOffsets", () => {
  it.each([
    { text: "Budget review: BUDGET approved", query: "budget", found: ["Budget", "BUDGET"] },
    { text: "aaaa", query: "aa", found: ["aa", "aa"] },
    { text: "aaa", query: "aa", found: ["aa"] },
    { text: "İstanbul and istanbul", query: "istanbul", found: ["istanbul"] },
    { text: "İİ bİr", query: "bi̇r", found: ["bİr"] },
    { text: "İstanbul", query: "İSTANBUL", found: ["İstanbul"] },
    { text: "straße STRASSE", query: "STRASSE", found: ["STRASSE"] },
    { text: "ΣΟΦΟΣ σοφος", query: "σοφοσ", found: ["ΣΟΦΟΣ"] },
    { text: "nothing here", query: "absent", found: [] },
  ])("'$query' in '$text' finds $found", ({ text, query, found }) => {
    expect(matchOffsets(text, needleOf(query)).map(([start, end]) => text.slice(start, end))).toEqual(found);
  });

  it("keeps offsets right after a character whose lower case is longer", () => {
    const text = "İİ plan";
    const [[start, end]] = matchOffsets(text, needleOf("plan")) as [[number, number]];
    expect([start, end, text.slice(start, end)]).toEqual([3, 7, "plan"]);
  });

  it.each(["", "   "])("the empty query '%s' finds nothing", (query) => {
    expect(matchOffsets("anything", needleOf(query))).toEqual([]);
  });
});

describe("findRanges", () => {
  it("searches visible text in document order and skips excluded elements, scripts and styles", () => {
    document.body.innerHTML = `
      <header data-find-exclude><h1>Tessavo plan</h1></header>
      <p>Plan A</p><script>const plan = 1;</script><style>.plan{}</style>
      <div data-find-exclude><input value="plan"/><span>plan</span></div>
      <p>the PLAN b</p>`;
    expect(findRanges(document.body, "  plan ").map((range) => range.toString())).toEqual(["Plan", "PLAN"]);
  });

  it("does not join a word split by markup", () => {
    document.body.innerHTML = "<p>re<b>view</b></p>";
    expect(findRanges(document.body, "review")).toEqual([]);
  });
});

describe("onlyExcludedChanges", () => {
  it.each([
    { target: "#field", only: true },
    { target: "#text", only: false },
  ])("a change in $target: only excluded $only", ({ target, only }) => {
    document.body.innerHTML = '<div data-find-exclude><span id="field">x</span></div><p id="text">y</p>';
    const record = { target: document.querySelector(target)!.firstChild! } as unknown as MutationRecord;
    expect(onlyExcludedChanges([record])).toBe(only);
  });
});

describe("findMatches with a long list's rows", () => {
  const source = (rows: string[][]): FindSource => ({ rows: () => rows, reveal: async () => {} });
  const described = (matches: Match[]) => matches.map((match) => ("range" in match ? match.range.toString() : `row ${match.row} #${match.nth}`));

  it("searches every row's data, drawn or not, in the list's place in the page", () => {
    document.body.innerHTML = `<p>plan before</p><div id="list"><div data-index="3">plan drawn</div></div><p>after PLAN</p>`;
    const rows = [["00:01", "Plan one, plan two"], [], ["no"], ["plan drawn"], ["x", "PLAN"]];
    const sources = new Map([[document.getElementById("list")!, source(rows)]]);
    expect(described(findMatches(document.body, "plan", sources))).toEqual([
      "plan",
      "row 0 #0",
      "row 0 #1",
      "row 3 #0",
      "row 4 #0",
      "PLAN",
    ]);
  });

  it("searches what a list without rows draws, and never an excluded list", () => {
    document.body.innerHTML = `<div id="empty"><p>No plan yet</p></div><div data-find-exclude><div id="hidden"></div></div>`;
    const sources = new Map([
      [document.getElementById("empty")!, source([])],
      [document.getElementById("hidden")!, source([["plan"]])],
    ]);
    expect(described(findMatches(document.body, "plan", sources))).toEqual(["plan"]);
  });
});
