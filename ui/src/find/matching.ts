// Finding text in the page: case-insensitive matches over the visible text
// nodes, as ranges that never span two nodes and never overlap.

export const EXCLUDE_ATTRIBUTE = "data-find-exclude";
const EXCLUDED = `[${EXCLUDE_ATTRIBUTE}], script, style`;

/**
 * `text` lower-cased one code point at a time, with, for every code unit of the
 * result, where the code point that produced it starts and ends in `text`.
 * Lower-casing can change a string's length ("İ" becomes two code units), so
 * offsets in the result are mapped back through these tables.
 */
export function foldCase(text: string): { folded: string; starts: number[]; ends: number[] } {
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

/** Whether every changed node of a batch lies inside an excluded element. */
export function onlyExcludedChanges(records: readonly MutationRecord[]): boolean {
  return records.every((record) => {
    const target = record.target;
    const element = target instanceof Element ? target : target.parentElement;
    return element !== null && element.closest(`[${EXCLUDE_ATTRIBUTE}]`) !== null;
  });
}
