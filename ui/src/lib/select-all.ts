// Confines the select-all key (Ctrl+A / Cmd+A) to one element: used as a Svelte
// action (`use:selectAllScope`) on long read-only text such as a transcript.

function isEditable(node: Element): boolean {
  if (node instanceof HTMLTextAreaElement) return true;
  if (node instanceof HTMLInputElement) return true;
  return node instanceof HTMLElement && node.isContentEditable;
}

function focusInside(element: HTMLElement): boolean {
  const focused = document.activeElement;
  if (!focused || !element.contains(focused)) return false;
  return focused === element || !isEditable(focused);
}

function selectionStartsInside(element: HTMLElement): boolean {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0) return false;
  const start = selection.getRangeAt(0).startContainer;
  return element.contains(start);
}

export function selectAllScope(element: HTMLElement): { destroy(): void } {
  if (!element.hasAttribute("tabindex")) element.tabIndex = -1;
  element.style.outline = "none";

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "a" && event.key !== "A") return;
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const focused = document.activeElement;
    const focusElsewhere = !focused || focused === document.body || !element.contains(focused);
    if (!(focusInside(element) || (focusElsewhere && selectionStartsInside(element)))) return;
    event.preventDefault();
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = document.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
  };

  document.addEventListener("keydown", onKeyDown);
  return {
    destroy() {
      document.removeEventListener("keydown", onKeyDown);
    },
  };
}
