import "@testing-library/jest-dom/vitest";

// jsdom has no matchMedia; the page asks it for the user's motion preference. Tests
// see the defaults (no preference matches) unless they replace it.
if (typeof window !== "undefined" && !window.matchMedia) {
  window.matchMedia = (query: string): MediaQueryList =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => {},
      removeEventListener: () => {},
      addListener: () => {},
      removeListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}
