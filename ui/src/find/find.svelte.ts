import { findRanges, onlyExcludedChanges } from "./matching";

// Find in page: the bar's state, the current matches and their highlights.
// While the bar is open, changes to the page re-run the search after a quiet
// period, without moving the view.

export const RESEARCH_QUIET_MS = 150;
export const MATCH_HIGHLIGHT = "find-match";
export const CURRENT_HIGHLIGHT = "find-current";

interface HighlightRegistry {
  get(name: string): { clear(): void } | undefined;
  set(name: string, highlight: unknown): void;
  delete(name: string): void;
}

type HighlightConstructor = new (...ranges: Range[]) => unknown;

/** Removes a named highlight. Emptied first: WebKit repaints the ranges of an emptied
 * highlight, while one that is only removed from the registry can stay painted. */
function removeHighlight(registry: HighlightRegistry, name: string): void {
  registry.get(name)?.clear();
  registry.delete(name);
}

/** Named text highlights, where the web view has them. */
function highlightApi(): { registry: HighlightRegistry; Highlight: HighlightConstructor } | undefined {
  const registry = (globalThis.CSS as unknown as { highlights?: HighlightRegistry } | undefined)?.highlights;
  const Highlight = (globalThis as unknown as { Highlight?: HighlightConstructor }).Highlight;
  return registry && Highlight ? { registry, Highlight } : undefined;
}

function scrollContainerOf(node: Node): HTMLElement | undefined {
  let element = node instanceof HTMLElement ? node : node.parentElement;
  while (element && element !== document.body) {
    const overflow = getComputedStyle(element).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && element.scrollHeight > element.clientHeight) return element;
    element = element.parentElement;
  }
  return undefined;
}

/** Centre a match that lies partly outside its scrolling container (or the window). */
function bringIntoView(range: Range): void {
  const rect = range.getBoundingClientRect();
  const container = scrollContainerOf(range.startContainer);
  if (container) {
    const box = container.getBoundingClientRect();
    if (rect.top < box.top || rect.bottom > box.bottom) {
      container.scrollBy(0, rect.top - box.top - container.clientHeight / 2);
    }
    return;
  }
  if (rect.top < 0 || rect.bottom > window.innerHeight) window.scrollBy(0, rect.top - window.innerHeight / 2);
}

class FindStoreImpl {
  open = $state(false);
  query = $state("");
  count = $state(0);
  index = $state(0);

  #matches: Range[] = [];
  #observer: MutationObserver | undefined;
  #quietTimer: ReturnType<typeof setTimeout> | undefined;

  /** Open the bar and search for the current query; an open bar stays as it is. */
  show(): void {
    if (this.open) return;
    this.open = true;
    this.#watch();
    this.index = 0;
    this.search(true);
  }

  close(): void {
    this.open = false;
    this.#unwatch();
    this.#matches = [];
    this.count = 0;
    this.index = 0;
    this.#paint();
  }

  setQuery(query: string): void {
    this.query = query;
    if (!this.open) return;
    this.index = 0;
    this.search(true);
  }

  search(reveal: boolean): void {
    this.#matches = findRanges(document.body, this.query);
    this.count = this.#matches.length;
    if (this.index >= this.count) this.index = 0;
    this.#paint();
    const current = this.#matches[this.index];
    if (reveal && current) bringIntoView(current);
  }

  step(by: 1 | -1): void {
    if (this.count === 0) return;
    this.index = (this.index + by + this.count) % this.count;
    this.#paint();
    const current = this.#matches[this.index];
    if (current) bringIntoView(current);
  }

  #paint(): void {
    const api = highlightApi();
    if (!api) return; // counting and stepping still work without painting
    if (this.#matches.length === 0) {
      removeHighlight(api.registry, MATCH_HIGHLIGHT);
      removeHighlight(api.registry, CURRENT_HIGHLIGHT);
      return;
    }
    api.registry.set(MATCH_HIGHLIGHT, new api.Highlight(...this.#matches));
    const current = this.#matches[this.index];
    if (current) {
      // Painted over the match highlight that covers the same text.
      const highlight = new api.Highlight(current) as { priority?: number };
      highlight.priority = 1;
      api.registry.set(CURRENT_HIGHLIGHT, highlight);
    } else {
      removeHighlight(api.registry, CURRENT_HIGHLIGHT);
    }
  }

  #watch(): void {
    this.#observer = new MutationObserver((records) => {
      if (onlyExcludedChanges(records)) return;
      if (this.#quietTimer !== undefined) clearTimeout(this.#quietTimer);
      this.#quietTimer = setTimeout(() => {
        this.#quietTimer = undefined;
        if (this.open) this.search(false);
      }, RESEARCH_QUIET_MS);
    });
    this.#observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  }

  #unwatch(): void {
    this.#observer?.disconnect();
    this.#observer = undefined;
    if (this.#quietTimer !== undefined) clearTimeout(this.#quietTimer);
    this.#quietTimer = undefined;
  }
}

export const FindStore = new FindStoreImpl();
