import { afterEach, describe, expect, it, vi } from "vitest";

// The activity bar fades with a style transition of an element that stays in the page:
// a script animation of an element that then leaves the page is kept, with the element,
// by the web engine for good (one more on every call slow enough to show the bar).

let cleanup: () => void = () => {};

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (Element.prototype as { animate?: unknown }).animate;
});

async function renderBar() {
  vi.resetModules();
  const testing = await import("@testing-library/svelte");
  cleanup = testing.cleanup;
  const { default: ActivityBar } = await import("./ActivityBar.svelte");
  const { BusyIndicator } = await import("../lib/busy.svelte");
  const { flushSync } = await import("svelte");
  testing.render(ActivityBar);
  return { busy: BusyIndicator, flushSync };
}

const segment = () => document.querySelector(".activity-bar-segment");

describe("the activity bar", () => {
  it("shows its sliding segment while busy and through the fade, then drops it, with no script animation", async () => {
    const animate = vi.fn();
    Object.assign(Element.prototype, { animate });
    vi.useFakeTimers();
    const { busy, flushSync } = await renderBar();
    const fading = document.querySelector(".activity-bar > div") as HTMLElement;

    busy.visible = true;
    flushSync();
    expect([segment() !== null, fading.style.opacity]).toEqual([true, "1"]);

    busy.visible = false;
    flushSync();
    vi.advanceTimersByTime(100);
    flushSync();
    expect([segment() !== null, fading.style.opacity]).toEqual([true, "0"]);

    busy.visible = true; // busy again before the fade ended
    flushSync();
    vi.advanceTimersByTime(500);
    flushSync();
    expect(segment()).not.toBeNull();

    busy.visible = false;
    flushSync();
    vi.advanceTimersByTime(150);
    flushSync();
    expect(segment()).toBeNull();
    expect(document.querySelector(".activity-bar > div")).toBe(fading);
    expect(animate).not.toHaveBeenCalled();
  });
});
