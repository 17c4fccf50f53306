import { drawnRow, findMatches, findRanges, onlyExcludedChanges, type FindSource, type Match } from "./matching";

// Find in page: the bar's state, the current matches and their highlights.
// While the bar is open, changes to the page re-run the search after a quiet
// period, without moving the view. Long lists that draw only the rows near their
// view register as sources: their rows' data is searched, and a row is drawn when
// the current match lies in it.

export const RESEARCH_QUIET_MS = 150;
export const MATCH_HIGHLIGHT = "find-match";
export const CURRENT_HIGHLIGHT = "find-current";

interface Highlight {
  add(range: Range): void;
  clear(): void;
  priority?: number;
}

interface HighlightRegistry {
  get(name: string): unknown;
  set(name: string, highlight: Highlight): void;
  delete(name: string): void;
}

type HighlightConstructor = new (...ranges: Range[]) => Highlight;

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

  #matches: Match[] = [];
  #sources = new Map<Element, FindSource>();
  #highlights = new Map<string, Highlight>();
  #observer: MutationObserver | undefined;
  #quietTimer: ReturnType<typeof setTimeout> | undefined;
  #reveals = 0;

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
    this.#reveals += 1;
    this.#paint();
  }

  setQuery(query: string): void {
    this.query = query;
    if (!this.open) return;
    this.index = 0;
    this.search(true);
  }

  search(reveal: boolean): void {
    this.#matches = findMatches(document.body, this.query, this.#sources);
    this.count = this.#matches.length;
    if (this.index >= this.count) this.index = 0;
    this.#paint();
    if (reveal) void this.#revealCurrent();
  }

  step(by: 1 | -1): void {
    if (this.count === 0) return;
    this.index = (this.index + by + this.count) % this.count;
    this.#paint();
    void this.#revealCurrent();
  }

  /**
   * Search `source`'s rows in place of what `root` draws, until the returned function is
   * called. (A list registers itself when it is mounted.)
   */
  addSource(root: Element, source: FindSource): () => void {
    this.#sources.set(root, source);
    return () => {
      if (this.#sources.get(root) === source) this.#sources.delete(root);
    };
  }

  /** The range a match covers, or null while its row is not drawn. */
  #rangeOf(match: Match | undefined): Range | null {
    if (!match) return null;
    if ("range" in match) return match.range;
    const row = drawnRow(match.root, match.row);
    return row ? (findRanges(row, this.query)[match.nth] ?? null) : null;
  }

  /** Brings the current match into view, first drawing its row when it is not. */
  async #revealCurrent(): Promise<void> {
    const reveal = ++this.#reveals;
    const match = this.#matches[this.index];
    if (!match) return;
    if (!("range" in match) && !drawnRow(match.root, match.row)) {
      await match.source.reveal(match.row);
      // A newer step, search or closing has taken over meanwhile.
      if (reveal !== this.#reveals) return;
      this.#paint();
    }
    const range = this.#rangeOf(this.#matches[this.index]);
    if (range) bringIntoView(range);
  }

  /**
   * Paints the matches and the current one. WebKit repaints the text that a highlight
   * stops covering only while that highlight is registered and changed in place: a
   * highlight replaced by another, or removed while it still holds ranges, stays
   * painted. So each name keeps one highlight, emptied and refilled, and emptied before
   * it is removed.
   */
  #paint(): void {
    const api = highlightApi();
    if (!api) return; // counting and stepping still work without painting
    if (this.#matches.length === 0) {
      this.#unpaint(api.registry, MATCH_HIGHLIGHT);
      this.#unpaint(api.registry, CURRENT_HIGHLIGHT);
      return;
    }
    this.#repaint(api, MATCH_HIGHLIGHT, this.#drawnRanges());
    const current = this.#rangeOf(this.#matches[this.index]);
    if (current) this.#repaint(api, CURRENT_HIGHLIGHT, [current]);
    else this.#unpaint(api.registry, CURRENT_HIGHLIGHT);
  }

  /** The ranges of every match that is drawn: a list's rows are searched only where drawn. */
  #drawnRanges(): Range[] {
    const ranges: Range[] = [];
    const drawn = new Map<Element, Map<number, Range[]>>();
    for (const match of this.#matches) {
      if ("range" in match) {
        ranges.push(match.range);
        continue;
      }
      let rows = drawn.get(match.root);
      if (!rows) {
        rows = new Map();
        for (const row of match.root.querySelectorAll<HTMLElement>("[data-index]")) rows.set(Number(row.dataset.index), findRanges(row, this.query));
        drawn.set(match.root, rows);
      }
      const range = rows.get(match.row)?.[match.nth];
      if (range) ranges.push(range);
    }
    return ranges;
  }

  #repaint(api: { registry: HighlightRegistry; Highlight: HighlightConstructor }, name: string, ranges: Range[]): void {
    let highlight = this.#highlights.get(name);
    if (!highlight || api.registry.get(name) !== highlight) {
      highlight = new api.Highlight();
      // The current match is painted over the match highlight that covers the same text.
      if (name === CURRENT_HIGHLIGHT) highlight.priority = 1;
      this.#highlights.set(name, highlight);
      api.registry.set(name, highlight);
    }
    highlight.clear();
    for (const range of ranges) highlight.add(range);
  }

  #unpaint(registry: HighlightRegistry, name: string): void {
    const highlight = this.#highlights.get(name);
    if (!highlight) return;
    highlight.clear();
    if (registry.get(name) === highlight) registry.delete(name);
    this.#highlights.delete(name);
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

/**
 * Attachment for the element that holds a long list's drawn rows: while it is in the
 * page, find searches `source`'s rows in place of the few rows drawn.
 */
export function findSource(source: FindSource): (root: HTMLElement) => () => void {
  return (root) => FindStore.addSource(root, source);
}
