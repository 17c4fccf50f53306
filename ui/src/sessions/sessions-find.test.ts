import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../tests/backend";
import { removeFakeShell } from "../../tests/shell";

// Find in page on the Sessions screen, whose list and transcript draw only the rows near
// their view: every row counts, and a row's texts are those it is drawn with.

let cleanup: () => void = () => {};

beforeAll(async () => {
  // jsdom lays nothing out; every match counts as in view.
  Range.prototype.getBoundingClientRect = () => new DOMRect(0, 10, 0, 10);
  await import("./SessionsView.svelte");
  await import("@testing-library/svelte");
}, 300_000);

afterEach(() => {
  cleanup();
  removeFakeShell();
});

const SESSION_ID = "20260302-093000";
const sessions = [
  { id: SESSION_ID, started_at: "2026-03-02T09:30:00Z", label: "All-hands", transcript: true, meta: { speaker_names: { "Speaker 1": "Priya" } } },
  ...Array.from({ length: 80 }, (_, index) => ({
    id: `20250101-${String(100000 + index)}`,
    started_at: "2025-01-01T09:00:00Z",
    meeting: `Planning meeting ${index + 1}`,
    transcript: true,
  })),
];
const speakers = ["You", "Speaker 1", "Others", "Speaker 2"];
const transcript = Array.from({ length: 400 }, (_, index) => {
  const at = `00:${String(Math.floor(index / 60)).padStart(2, "0")}:${String(index % 60).padStart(2, "0")}`;
  const text = index % 13 === 5 ? "Will there be a Linux build? Linux, soon." : "Numbers first, then questions.";
  return `[${at}] ${speakers[index % 4]}: ${text}`;
}).join("\r\n");

async function renderScreen() {
  fakeBackend({
    "GET /sessions": { sessions, storage: null },
    "GET /models/engines": { engines: [] },
    [`GET /sessions/${SESSION_ID}/transcript`]: { text: transcript },
  });
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { FindStore } = await import("../find/find.svelte");
  const { findRanges, needleOf } = await import("../find/matching");
  const { default: View } = await import("./SessionsView.svelte");
  testing.render(View);
  await vi.waitFor(() => expect(document.querySelector(`[data-session-id="${SESSION_ID}"]`)).not.toBeNull());
  await testing.fireEvent.click(document.querySelector(`[data-session-id="${SESSION_ID}"] .session-select`)!);
  await vi.waitFor(() => expect(document.querySelectorAll(".transcript-line").length).toBeGreaterThan(0));
  return { FindStore, findRanges, needleOf };
}

describe("find on the Sessions screen", () => {
  it.each([
    { query: "linux", where: "transcript lines", count: 2 * 31 },
    { query: "planning meeting", where: "list rows", count: 80 },
    { query: "PRIYA", where: "named speakers", count: 100 },
  ])("counts every match of '$query' in the $where, drawn or not", async ({ query, count }) => {
    const { FindStore } = await renderScreen();
    const drawn = document.querySelectorAll("[data-index]").length;
    FindStore.setQuery(query);
    FindStore.show();
    expect(FindStore.count).toBe(count);
    // Far more than is drawn: the rows are searched, not the page.
    expect(drawn).toBeLessThan(count);
    FindStore.close();
  });

  it("searches each drawn row by the texts it is drawn with", async () => {
    const painted = new Map<string, Set<Range>>();
    class Highlight extends Set<Range> {}
    vi.stubGlobal("Highlight", Highlight);
    vi.stubGlobal("CSS", { highlights: { get: (name: string) => painted.get(name), set: (name: string, h: Set<Range>) => painted.set(name, h), delete: (name: string) => painted.delete(name) } });
    try {
      const { FindStore, findRanges } = await renderScreen();
      const lists = [document.querySelector("[data-testid=transcript]")!, document.querySelector("[data-session-id]")!.closest("ul")!];
      for (const query of ["0", "e", "priya", "planning", "s"]) {
        FindStore.setQuery(query);
        FindStore.show();
        for (const list of lists) {
          const drawn = [...list.querySelectorAll<HTMLElement>("[data-index]")].flatMap((row) => findRanges(row, query));
          const shown = [...(painted.get("find-match") ?? [])].filter((range) => list.contains(range.startContainer));
          expect(shown.map(String)).toEqual(drawn.map(String));
        }
        FindStore.close();
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
