import { openExternal } from "./api";

// Rendered Markdown comes from a language model or a remote server: its links never
// navigate the application window.

function linkOf(event: Event): Element | null {
  const target = event.target;
  if (!(target instanceof Element)) return null;
  return target.closest("a[href], area[href]");
}

/**
 * Attachment for an element holding rendered Markdown: a click on a link hands it to
 * the system's handler through `openExternal` (links it does not take are ignored),
 * and no click on a link ever navigates the window or opens another one.
 */
export function linksOpenOutside(node: HTMLElement): () => void {
  const onClick = (event: MouseEvent) => {
    const link = linkOf(event);
    if (!link || !node.contains(link)) return;
    event.preventDefault();
    if (event.type === "click") void openExternal(link.getAttribute("href") ?? "").catch(() => {});
  };
  node.addEventListener("click", onClick);
  node.addEventListener("auxclick", onClick);
  return () => {
    node.removeEventListener("click", onClick);
    node.removeEventListener("auxclick", onClick);
  };
}
