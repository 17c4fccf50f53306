import { openExternal } from "./api";

/**
 * Action for a block of rendered text (Markdown turned into HTML): a click on
 * one of its links never navigates the app's own window; the link goes to the
 * system's browser or mail program through `openExternal`, which ignores any
 * other kind of link.
 */
export function externalLinks(node: HTMLElement): { destroy(): void } {
  const onClick = (event: MouseEvent) => {
    const target = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!target || !node.contains(target)) return;
    event.preventDefault();
    void openExternal(target.getAttribute("href") ?? "").catch(() => {
      // the opener failing leaves the page as it is
    });
  };
  node.addEventListener("click", onClick);
  return { destroy: () => node.removeEventListener("click", onClick) };
}
