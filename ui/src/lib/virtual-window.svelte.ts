import { tick } from "svelte";

// A window onto a long list: only the items in and near the viewport are rendered, with
// spacers standing in for the rest. Items may differ in height: each starts from an
// estimate and takes its measured height once rendered; when items above the viewport
// change height, the scroll position moves with them so the visible items stay put.

export interface WindowRange {
  /** The indices to render, in order. */
  indices: number[];
  /** Height of the spacer before the first rendered item. */
  before: number;
  /** Height of the spacer after the last rendered item. */
  after: number;
}

/** Pixels rendered beyond each edge of the viewport. */
const OVERSCAN_PX = 600;

export class VirtualWindow {
  scrollTop = $state(0);
  viewport = $state(0);
  /** Bumped whenever heights change, so the range is computed again. */
  #version = $state(0);
  #count = $state(0);
  // Both have room to spare: a list growing at its end (a live transcript) neither
  // copies them nor sums every height again for each new item.
  #heights = new Float64Array(0);
  /** `#offsets[i]`: where item i starts; valid up to `#count`. */
  #offsets = new Float64Array(1);
  #range: WindowRange | undefined;

  /** Start over with `count` items of the estimated heights (the scroll position stays). */
  reset(count: number, estimate: (index: number) => number): void {
    this.#heights = new Float64Array(count);
    this.#offsets = new Float64Array(count + 1);
    for (let i = 0; i < count; i += 1) this.#heights[i] = estimate(i);
    this.#count = count;
    this.#sumFrom(0);
  }

  /**
   * Change the number of items: those kept keep their measured heights, new ones start
   * from the estimate. For a list that grows at its end, such as a live transcript.
   */
  resize(count: number, estimate: (index: number) => number): void {
    if (count === this.#count) return;
    const kept = Math.min(count, this.#count);
    if (count > this.#heights.length) {
      const room = Math.max(count, 2 * this.#heights.length, 64);
      const heights = new Float64Array(room);
      heights.set(this.#heights.subarray(0, kept));
      const offsets = new Float64Array(room + 1);
      offsets.set(this.#offsets.subarray(0, kept + 1));
      this.#heights = heights;
      this.#offsets = offsets;
    }
    for (let i = kept; i < count; i += 1) this.#heights[i] = estimate(i);
    this.#count = count;
    this.#sumFrom(kept);
  }

  /** The height of the whole list (reactive: changes with the items' count and heights). */
  get total(): number {
    void this.#version;
    return this.#offsets[this.#count] ?? 0;
  }

  /** How far from the top of the list item `index` starts, in pixels. */
  offsetOf(index: number): number {
    void this.#version;
    return this.#offsets[Math.max(0, Math.min(index, this.#count))] ?? 0;
  }

  /** The item at `y` pixels from the top of the list. */
  indexAt(y: number): number {
    let low = 0;
    let high = this.#count - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (this.#offsets[middle]! <= y) low = middle;
      else high = middle - 1;
    }
    return Math.max(0, low);
  }

  range = $derived.by((): WindowRange => {
    void this.#version;
    const count = this.#count;
    if (count === 0) return { indices: [], before: 0, after: 0 };
    const first = this.indexAt(Math.max(0, this.scrollTop - OVERSCAN_PX));
    const bottom = this.scrollTop + Math.max(this.viewport, 1) + OVERSCAN_PX;
    let last = first;
    while (last < count - 1 && this.#offsets[last + 1]! < bottom) last += 1;
    const before = this.#offsets[first]!;
    const after = this.#offsets[count]! - this.#offsets[last + 1]!;
    // The same rows as before keep the same range, so that the list has nothing to redo
    // (a scroll within the rows drawn, or the view following an end it already reached).
    const previous = this.#range;
    const sameRows = previous?.indices[0] === first && previous.indices.length === last - first + 1;
    if (previous && sameRows && previous.before === before && previous.after === after) return previous;
    const indices: number[] = [];
    for (let i = first; i <= last; i += 1) indices.push(i);
    this.#range = { indices, before, after };
    return this.#range;
  });

  /**
   * Take measured heights (index → pixels). Returns the scroll position that keeps the
   * item at the top of the viewport where it was, or null when nothing changed.
   */
  measured(heights: Iterable<[number, number]>): number | null {
    let firstChanged = this.#count;
    const anchor = this.indexAt(this.scrollTop);
    const intoAnchor = this.scrollTop - (this.#offsets[anchor] ?? 0);
    for (const [index, height] of heights) {
      if (index < 0 || index >= this.#count || Math.abs(this.#heights[index]! - height) < 0.5) continue;
      this.#heights[index] = height;
      firstChanged = Math.min(firstChanged, index);
    }
    if (firstChanged === this.#count) return null;
    this.#sumFrom(firstChanged);
    return (this.#offsets[anchor] ?? 0) + intoAnchor;
  }

  /** The offsets from item `first` on, after its height or a later one changed. */
  #sumFrom(first: number): void {
    for (let i = first; i < this.#count; i += 1) this.#offsets[i + 1] = this.#offsets[i]! + this.#heights[i]!;
    this.#version += 1;
  }
}

/**
 * Attachment factory for a scrolling element showing a `VirtualWindow`: follows its
 * scroll position and size, and measures every rendered item (elements carrying
 * `data-index`) as it appears or changes size. Measured heights keep the item at the top
 * of the view in place, or, while `followEnd` says so, the end of the list in view.
 */
export function virtualScroller(
  window: VirtualWindow,
  options: { followEnd?: () => boolean } = {},
): (box: HTMLElement) => () => void {
  return (box) => {
    const onScroll = () => {
      window.scrollTop = box.scrollTop;
    };
    const apply = (scrollTop: number | null) => {
      if (scrollTop !== null && Math.abs(box.scrollTop - scrollTop) >= 1) {
        box.scrollTop = scrollTop;
        window.scrollTop = box.scrollTop;
      }
    };
    const items = new ResizeObserver((entries) => {
      const heights: [number, number][] = [];
      for (const entry of entries) {
        const index = Number((entry.target as HTMLElement).dataset.index);
        const size = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).offsetHeight;
        if (Number.isInteger(index) && size > 0) heights.push([index, size]);
      }
      const anchored = window.measured(heights);
      if (anchored !== null && options.followEnd?.()) {
        box.scrollTop = box.scrollHeight;
        window.scrollTop = box.scrollTop;
      } else {
        apply(anchored);
      }
    });
    const watched = new Set<Element>();
    const forgetRemoved = () => {
      for (const element of watched) {
        if (element.isConnected) continue;
        items.unobserve(element);
        watched.delete(element);
      }
    };
    const observeNew = () => {
      frame = undefined;
      for (const element of box.querySelectorAll("[data-index]")) {
        if (watched.has(element)) continue;
        watched.add(element);
        items.observe(element);
      }
      forgetRemoved();
    };
    // Rows are drawn and removed while the frame's size observations are still being
    // delivered (a measurement moves the window). A removed row still watched, or a new
    // row watched at once, would have its observation left undelivered ("ResizeObserver
    // loop completed with undelivered notifications"). So removed rows are forgotten at
    // once, and new rows are watched from the next animation frame on (the same frame's,
    // when they were drawn before it, as by a scroll) and measured in that frame.
    let frame: number | undefined;
    const children = new MutationObserver(() => {
      forgetRemoved();
      frame ??= requestAnimationFrame(observeNew);
    });
    children.observe(box, { childList: true, subtree: true });
    const viewport = new ResizeObserver(() => {
      window.viewport = box.clientHeight;
    });
    viewport.observe(box);
    window.viewport = box.clientHeight;
    box.addEventListener("scroll", onScroll, { passive: true });
    observeNew();
    return () => {
      box.removeEventListener("scroll", onScroll);
      if (frame !== undefined) cancelAnimationFrame(frame);
      children.disconnect();
      items.disconnect();
      viewport.disconnect();
    };
  };
}

/** Scrolls `box`, which shows `window`, so that item `index` is drawn near its middle; resolves once it is drawn. */
export async function centreItem(box: HTMLElement | undefined, window: VirtualWindow, index: number): Promise<void> {
  if (!box) return;
  box.scrollTop = Math.max(0, window.offsetOf(index) - box.clientHeight / 2);
  window.scrollTop = box.scrollTop;
  await tick();
}
