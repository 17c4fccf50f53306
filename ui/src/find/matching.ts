// Finding text in the page: case-insensitive matches over the visible text
// nodes, as ranges that never span two nodes and never overlap.

export const EXCLUDE_ATTRIBUTE = "data-find-exclude";
const EXCLUDED = `[${EXCLUDE_ATTRIBUTE}], script, style`;
const ASCII = /^[\x00-\x7f]*$/;

/**
 * `text` lower-cased one code point at a time, with, for every code unit of the
 * result, where the code point that produced it starts and ends in `text`.
 * Lower-casing can change a string's length ("İ" becomes two code units), so
 * offsets in the result are mapped back through these tables.
 */
export function foldCase(text: string): { folded: string; starts: number[]; ends: number[] } {
  if (ASCII.test(text)) {
    // The common case, quickly: every character stays one code unit.
    const positions = Array.from({ length: text.length }, (_, index) => index);
    return { folded: text.toLowerCase(), starts: positions, ends: positions.map((index) => index + 1) };
  }
  let folded = "";
  const starts: number[] = [];
  const ends: number[] = [];
  let offset = 0;
  for (const point of text) {
    const lower = point.toLowerCase();
    folded += lower;
    for (let unit = 0; unit < lower.length; unit += 1) {
      starts.push(offset);
      ends.push(offset + point.length);
    }
    offset += point.length;
  }
  return { folded, starts, ends };
}

/** `text` lower-cased one code point at a time, as the page's text is compared. */
export function foldText(text: string): string {
  if (ASCII.test(text)) return text.toLowerCase();
  let folded = "";
  for (const point of text) folded += point.toLowerCase();
  return folded;
}

/** The needle a query searches for: trimmed and lower-cased like the page's text. */
export function needleOf(query: string): string {
  return foldCase(query.trim()).folded;
}

/** [start, end) offsets in `text` of every non-overlapping, case-insensitive occurrence of `needle`. */
export function matchOffsets(text: string, needle: string): [number, number][] {
  if (needle === "") return [];
  const { folded, starts, ends } = foldCase(text);
  const found: [number, number][] = [];
  let from = 0;
  for (;;) {
    const at = folded.indexOf(needle, from);
    if (at < 0) break;
    const last = at + needle.length - 1;
    found.push([starts[at]!, ends[last]!]);
    from = at + needle.length;
  }
  return found;
}

function excluded(node: Text): boolean {
  const parent = node.parentElement;
  return parent === null || parent.closest(EXCLUDED) !== null;
}

/** Ranges over every match of `query` in the text under `root`, in document order. */
export function findRanges(root: Node, query: string): Range[] {
  const needle = needleOf(query);
  if (needle === "") return [];
  const document = root.ownerDocument ?? (root as Document);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) =>
      /\S/.test(node.nodeValue ?? "") && !excluded(node as Text) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT,
  });
  const ranges: Range[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const [start, end] of matchOffsets(node.nodeValue ?? "", needle)) {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      ranges.push(range);
    }
  }
  return ranges;
}

/**
 * A long list that draws only the rows near its view (a virtual window): find searches
 * the rows' data instead of the page's few drawn rows, and has a row drawn to show a
 * match in it. Its root element holds the drawn rows, each carrying `data-index`.
 */
export interface FindSource {
  /** Every row's texts, one per text node the row is drawn with, in order. */
  rows(): readonly (readonly string[])[];
  /** Scrolls the list so that row `index` is drawn; resolves once it is in the page. */
  reveal(index: number): Promise<void>;
}

/** A match: a range over drawn text, or the `nth` match of a list's row, drawn or not. */
export type Match = { range: Range } | { source: FindSource; root: Element; row: number; nth: number };

function countIn(folded: string, needle: string): number {
  let found = 0;
  for (let at = folded.indexOf(needle); at >= 0; at = folded.indexOf(needle, at + needle.length)) found += 1;
  return found;
}

// Each list's rows lower-cased once, while the rows stay the same.
const foldedRows = new WeakMap<readonly (readonly string[])[], string[][]>();

function foldedRowsOf(rows: readonly (readonly string[])[]): string[][] {
  let folded = foldedRows.get(rows);
  if (!folded) {
    folded = rows.map((texts) => texts.map(foldText));
    foldedRows.set(rows, folded);
  }
  return folded;
}

/**
 * Every match of `query` in the text under `root`, in document order; inside the root
 * of a source the rows' data is searched in place of what is drawn.
 */
export function findMatches(root: Node, query: string, sources: ReadonlyMap<Element, FindSource>): Match[] {
  const needle = needleOf(query);
  if (needle === "") return [];
  const document = root.ownerDocument ?? (root as Document);
  const matches: Match[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => {
      if (node.nodeType === Node.TEXT_NODE) {
        return /\S/.test(node.nodeValue ?? "") && !excluded(node as Text) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      }
      const element = node as Element;
      if (element.matches(EXCLUDED)) return NodeFilter.FILTER_REJECT;
      // A list without rows shows its own text (loading, empty), searched as drawn.
      return (sources.get(element)?.rows().length ?? 0) > 0 ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
    },
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const source = node.nodeType === Node.ELEMENT_NODE ? sources.get(node as Element) : undefined;
    if (source) {
      foldedRowsOf(source.rows()).forEach((texts, row) => {
        let nth = 0;
        for (const text of texts) for (let n = countIn(text, needle); n > 0; n -= 1) matches.push({ source, root: node as Element, row, nth: nth++ });
      });
      // The drawn rows stand for the data just searched.
      walker.currentNode = lastDescendant(node);
      continue;
    }
    for (const [start, end] of matchOffsets(node.nodeValue ?? "", needle)) {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      matches.push({ range });
    }
  }
  return matches;
}

function lastDescendant(node: Node): Node {
  let last = node;
  while (last.lastChild) last = last.lastChild;
  return last;
}

/** The drawn element of a list's row, or null. */
export function drawnRow(root: Element, row: number): HTMLElement | null {
  return root.querySelector<HTMLElement>(`[data-index="${row}"]`);
}

/** Whether every changed node of a batch lies inside an excluded element. */
export function onlyExcludedChanges(records: readonly MutationRecord[]): boolean {
  return records.every((record) => {
    const target = record.target;
    const element = target instanceof Element ? target : target.parentElement;
    return element !== null && element.closest(`[${EXCLUDE_ATTRIBUTE}]`) !== null;
  });
}
