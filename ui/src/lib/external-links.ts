import { openExternal } from "./api";

// Rendered Markdown comes from a language model or a remote server: its links never
// navigate the application window.

const XLINK = "http://www.w3.org/1999/xlink";

/**
 * Whether activating `element` could follow a link: HTML `a` and `area`, SVG `a`
 * (whichever namespace), and any element carrying `href` or `xlink:href` (MathML's).
 */
function isLink(element: Element): boolean {
  return (
    element.localName === "a" ||
    element.localName === "area" ||
    element.hasAttribute("href") ||
    element.hasAttributeNS(XLINK, "href")
  );
}

/** The link element `event` started in or below, inside `root`. */
function linkOf(event: Event, root: HTMLElement): Element | null {
  for (const node of event.composedPath()) {
    if (node === root) return null;
    if (node instanceof Element && isLink(node)) return node;
  }
  return null;
}

function hrefOf(link: Element): string {
  return link.getAttribute("href") ?? link.getAttributeNS(XLINK, "href") ?? "";
}

/**
 * Attachment for an element holding rendered Markdown: a click on a link hands it to
 * the system's handler through `openExternal` (links it does not take are ignored),
 * and no click on a link ever navigates the window or opens another one.
 */
export function linksOpenOutside(node: HTMLElement): () => void {
  const onClick = (event: MouseEvent) => {
    const link = linkOf(event, node);
    if (!link) return;
    event.preventDefault();
    if (event.type === "click") void openExternal(hrefOf(link).trim()).catch(() => {});
  };
  node.addEventListener("click", onClick);
  node.addEventListener("auxclick", onClick);
  return () => {
    node.removeEventListener("click", onClick);
    node.removeEventListener("auxclick", onClick);
  };
}
