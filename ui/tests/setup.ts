import "@testing-library/jest-dom/vitest";
import { fakeMatchMedia } from "./media";

// jsdom has no matchMedia; the page asks it for the user's motion preference. Tests
// see the defaults (no preference matches) unless they replace it.
if (typeof window !== "undefined" && !window.matchMedia) window.matchMedia = fakeMatchMedia();

// jsdom lays nothing out, so it has no ResizeObserver; lists that measure their rows
// (the virtual windows) get one that never reports.
if (typeof window !== "undefined" && !window.ResizeObserver) {
  window.ResizeObserver = class {
    observe(): void {}
    unobserve(): void {}
    disconnect(): void {}
  };
}
