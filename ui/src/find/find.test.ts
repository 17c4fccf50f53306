import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

beforeEach(() => {
  vi.useFakeTimers();
  // jsdom has no layout; every match counts as in view.
  Range.prototype.getBoundingClientRect = () => ({ top: 10, bottom: 20, left: 0, right: 0, width: 0, height: 10, x: 0, y: 10, toJSON: () => ({}) });
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

async function freshFind(html: string) {
  document.body.innerHTML = html;
  vi.resetModules();
  return (await import("./find.svelte")).FindStore;
}

const five = "<p>note</p><p>note</p><p>note</p><p>note</p><p>note</p>";

describe("FindStore", () => {
  it.each([
    { steps: [1, 1, 1, 1], index: 4 },
    { steps: [1, 1, 1, 1, 1], index: 0 },
    { steps: [-1], index: 4 },
    { steps: [-1, 1], index: 0 },
  ] as const)("stepping $steps over 5 matches ends at $index", async ({ steps, index }) => {
    const find = await freshFind(five);
    find.setQuery("NOTE");
    find.show();
    expect(find.count).toBe(5);
    steps.forEach((by) => find.step(by));
    expect(find.index).toBe(index);
  });

  it("re-counts 150 ms after the last page change and restarts at 1 when the current match is gone", async () => {
    const find = await freshFind(five);
    find.setQuery("note");
    find.show();
    find.step(-1);
    expect(find.index).toBe(4);
    document.body.querySelectorAll("p")[4]!.remove();
    await vi.advanceTimersByTimeAsync(100);
    document.body.querySelectorAll("p")[3]!.textContent = "gone";
    await vi.advanceTimersByTimeAsync(149);
    expect(find.count).toBe(5);
    await vi.advanceTimersByTimeAsync(1);
    expect([find.count, find.index]).toEqual([3, 0]);
  });

  it("ignores changes inside excluded elements", async () => {
    const find = await freshFind('<div data-find-exclude><span id="typed">note</span></div><p>note</p>');
    find.setQuery("note");
    find.show();
    const search = vi.spyOn(find, "search");
    document.getElementById("typed")!.textContent = "note note";
    await vi.advanceTimersByTimeAsync(500);
    expect(search).not.toHaveBeenCalled();
  });

  it("drops the matches on close, keeps the query and finds it again on reopening", async () => {
    const find = await freshFind(five);
    find.setQuery("note");
    find.show();
    find.close();
    expect([find.open, find.count, find.index, find.query]).toEqual([false, 0, 0, "note"]);
    document.body.querySelector("p")!.remove();
    await vi.advanceTimersByTimeAsync(500);
    expect(find.count).toBe(0);
    find.show();
    expect(find.count).toBe(4);
  });
});

/**
 * Named highlights as WebKit paints them: the text a highlight covers is painted while
 * it is registered, and stops being painted only when the highlight is emptied while
 * registered. A highlight replaced by another, or removed while it holds ranges, leaves
 * its text painted.
 */
function webKitHighlights() {
  const registry = new Map<string, FakeHighlight>();
  const stale = new Set<Range>();
  class FakeHighlight {
    ranges = new Set<Range>();
    priority = 0;
    constructor(...ranges: Range[]) {
      ranges.forEach((range) => this.ranges.add(range));
    }
    add(range: Range) {
      this.ranges.add(range);
    }
    clear() {
      if ([...registry.values()].includes(this)) this.ranges.forEach((range) => stale.delete(range));
      this.ranges.clear();
    }
  }
  const leave = (name: string) => registry.get(name)?.ranges.forEach((range) => stale.add(range));
  Object.assign(globalThis, { Highlight: FakeHighlight });
  Object.assign(CSS, {
    highlights: {
      get: (name: string) => registry.get(name),
      set: (name: string, highlight: FakeHighlight) => {
        if (registry.get(name) !== highlight) leave(name);
        registry.set(name, highlight);
      },
      delete: (name: string) => {
        leave(name);
        registry.delete(name);
      },
    },
  });
  /** The painted text, one entry per painted stretch of text (two ranges over one stretch paint it once). */
  const nodes = new Map<Node, number>();
  const where = (range: Range) => {
    if (!nodes.has(range.startContainer)) nodes.set(range.startContainer, nodes.size);
    return `${nodes.get(range.startContainer)}:${range.startOffset}:${range.endOffset}`;
  };
  const painted = () => {
    const stretches = new Map<string, string>();
    for (const range of [...stale, ...[...registry.values()].flatMap((highlight) => [...highlight.ranges])]) stretches.set(where(range), String(range));
    return [...stretches.values()].sort();
  };
  return { painted };
}

describe("painting", () => {
  afterEach(() => {
    delete (globalThis as { Highlight?: unknown }).Highlight;
    delete (CSS as { highlights?: unknown }).highlights;
  });

  it("paints only the matches of the query being typed, and nothing once closed", async () => {
    const { painted } = webKitHighlights();
    const find = await freshFind("<p>crash</p><p>crane</p><p>cow</p>");
    find.show();
    for (const [query, shown] of [
      ["c", ["c", "c", "c"]],
      ["cr", ["cr", "cr"]],
      ["crash", ["crash"]],
      ["crashes", []],
    ] as const) {
      find.setQuery(query);
      expect(painted()).toEqual(shown);
    }
    find.setQuery("cr");
    find.step(1);
    expect(painted()).toEqual(["cr", "cr"]);
    find.close();
    expect(painted()).toEqual([]);
  });

  it("paints a long list's matches where its rows are drawn", async () => {
    const { painted } = webKitHighlights();
    const find = await freshFind(`<div id="list"><div data-index="0"><span>Crane</span><span>crane</span></div></div>`);
    const list = document.getElementById("list")!;
    find.addSource(list, {
      rows: () => [["Crane", "crane"], ["crab"], ["cranes"]],
      reveal: async (index) => {
        list.innerHTML = `<div data-index="${index}"><span>cranes</span></div>`;
      },
    });
    find.setQuery("cra");
    find.show();
    expect([find.count, painted()]).toEqual([4, ["Cra", "cra"]]);
    find.step(-1);
    await vi.waitFor(() => expect(painted()).toEqual(["cra"]));
  });
});

describe("a long list drawn in a virtual window", () => {
  it("counts every row and draws the row of the current match to show it", async () => {
    const find = await freshFind(`<p>first note</p><div id="list"></div>`);
    const list = document.getElementById("list")!;
    const rows = Array.from({ length: 400 }, (_, index) => [`00:00:${index}`, index % 100 === 7 ? "a note here" : "nothing"]);
    const draw = (index: number) => {
      list.innerHTML = `<div data-index="${index}"><span>${rows[index]![0]}</span><span>${rows[index]![1]}</span></div>`;
    };
    draw(0);
    const revealed: number[] = [];
    find.addSource(list, {
      rows: () => rows,
      reveal: async (index) => {
        revealed.push(index);
        draw(index);
      },
    });
    find.setQuery("note");
    find.show();
    expect(find.count).toBe(5);
    find.step(1);
    await vi.waitFor(() => expect(revealed).toEqual([7]));
    find.step(1);
    find.step(1);
    await vi.waitFor(() => expect(revealed).toEqual([7, 107, 207]));
    expect(find.index).toBe(3);
  });
});
