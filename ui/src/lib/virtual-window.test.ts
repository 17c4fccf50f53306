import { afterEach, describe, expect, it, vi } from "vitest";
import { VirtualWindow, virtualScroller } from "./virtual-window.svelte";

function windowOf(heights: number[], scrollTop = 0, viewport = 100): VirtualWindow {
  const view = new VirtualWindow();
  view.reset(heights.length, (index) => heights[index]!);
  view.viewport = viewport;
  view.scrollTop = scrollTop;
  return view;
}

describe("VirtualWindow", () => {
  it("renders the viewport and 600 px beyond each edge, with spacers for the rest", () => {
    const view = windowOf(Array(1000).fill(20), 5000, 200);
    const { indices, before, after } = view.range;
    // 4400 px (row 220) to 5800 px (row 289).
    expect([indices[0], indices.at(-1), before, after]).toEqual([220, 289, 4400, 20_000 - 290 * 20]);
    expect(before + indices.length * 20 + after).toBe(20_000);
  });

  it.each([
    { name: "an empty list", heights: [], scrollTop: 0, first: undefined, last: undefined },
    { name: "the top", heights: Array(100).fill(50), scrollTop: 0, first: 0, last: 13 },
    { name: "the end", heights: Array(100).fill(50), scrollTop: 4900, first: 86, last: 99 },
    { name: "rows of different heights", heights: [10, 1000, 10, 10], scrollTop: 900, first: 1, last: 3 },
  ])("at $name", ({ heights, scrollTop, first, last }) => {
    const { indices } = windowOf(heights, scrollTop).range;
    expect([indices[0], indices.at(-1)]).toEqual([first, last]);
  });

  // The same rows keep the same range, so the list redraws nothing; any change of the rows
  // or of a spacer gives a new one, the range a fresh window over the same heights gives.
  it.each([
    { change: "a scroll within the rows drawn", apply: (view: VirtualWindow) => (view.scrollTop += 5), same: true },
    { change: "a drawn row measured taller", apply: (view: VirtualWindow) => view.measured([[100, 25]]), same: true },
    { change: "a scroll past a row", apply: (view: VirtualWindow) => (view.scrollTop += 40), same: false },
    { change: "a row above measured taller", apply: (view: VirtualWindow) => view.measured([[2, 30]]), same: false },
    { change: "a row below measured taller", apply: (view: VirtualWindow) => view.measured([[190, 30]]), same: false },
    { change: "an item added at the end", apply: (view: VirtualWindow) => view.resize(201, () => 20), same: false },
  ])("after $change", ({ apply, same }) => {
    const view = windowOf(Array(200).fill(20), 2010, 200);
    const first = view.range;
    apply(view);
    expect(view.range === first).toBe(same);
    const heights: number[] = [];
    for (let index = 0; view.offsetOf(index + 1) > view.offsetOf(index); index += 1)
      heights.push(view.offsetOf(index + 1) - view.offsetOf(index));
    expect(view.range).toEqual(windowOf(heights, view.scrollTop, 200).range);
  });

  it("keeps the row at the top of the viewport in place when rows above it change height", () => {
    const view = windowOf(Array(100).fill(20), 1010);
    // Row 50 is at the top, 10 px into it; two rows above it turn out taller.
    const scrollTop = view.measured([
      [10, 60],
      [49, 30],
      [50, 45],
    ]);
    expect(scrollTop).toBe(1010 + 40 + 10);
  });

  it("reports nothing when the measured heights are the ones it had", () => {
    const view = windowOf([20, 20, 20]);
    expect(view.measured([[1, 20.2]])).toBeNull();
    expect(view.measured([[7, 40]])).toBeNull();
  });

  it.each([
    { name: "grows", count: 5, total: 20 + 60 + 20 + 30 + 30 },
    { name: "shrinks", count: 2, total: 20 + 60 },
    { name: "stays", count: 3, total: 20 + 60 + 20 },
  ])("keeps the measured heights when the list $name", ({ count, total }) => {
    const view = windowOf([20, 20, 20]);
    view.measured([[1, 60]]);
    view.resize(count, () => 30);
    expect(view.total).toBe(total);
    expect(view.indexAt(85)).toBe(Math.min(2, count - 1));
  });

  it("grown a few items at a time, shrunk and measured, places every item where one fresh window would", () => {
    const heightOf = (index: number) => 10 + (index % 7);
    const grown = new VirtualWindow();
    for (let count = 1; count <= 300; count += 3) grown.resize(count, heightOf);
    grown.resize(150, heightOf);
    grown.resize(400, heightOf);
    grown.measured([[120, 55], [399, 31]]);
    const fresh = windowOf(Array.from({ length: 400 }, (_, index) => heightOf(index)));
    fresh.measured([[120, 55], [399, 31]]);
    const offsets = (view: VirtualWindow) => Array.from({ length: 401 }, (_, index) => view.offsetOf(index));
    expect(offsets(grown)).toEqual(offsets(fresh));
    expect(grown.total).toBe(fresh.total);
  });
});

describe("virtualScroller", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    document.body.innerHTML = "";
  });

  it("forgets a removed row at once and watches a new one from the next frame, so no observation is left undelivered", async () => {
    const watching = new Set<Element>();
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observe(element: HTMLElement) {
          if (element.dataset.index !== undefined) watching.add(element); // a row, not the box
        }
        unobserve(element: Element) {
          watching.delete(element);
        }
        disconnect() {}
      },
    );
    const row = (index: number) => {
      const element = document.createElement("div");
      element.dataset.index = String(index);
      return element;
    };
    const box = document.createElement("div");
    const first = row(0);
    box.append(first);
    document.body.append(box);
    const detach = virtualScroller(windowOf([20, 20]))(box);
    expect([...watching]).toEqual([first]);

    // As when a measurement moves the window while observations are being delivered.
    const second = row(1);
    first.replaceWith(second);
    await Promise.resolve();
    expect([...watching]).toEqual([]);
    await new Promise((done) => requestAnimationFrame(done));
    expect([...watching]).toEqual([second]);
    detach();
  });
});
