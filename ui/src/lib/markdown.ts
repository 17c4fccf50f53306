import DOMPurify from "dompurify";
import { Marked } from "marked";
import { openExternal } from "./api";

// Summaries, answers, briefings and release notes arrive as Markdown written by a
// language model or a remote server: the HTML is always sanitised before the page
// inserts it, and its links never navigate the application window.

const markdown = new Marked({ gfm: true, breaks: true, async: false });

// The sanitiser's defaults keep forms, whose submission would navigate the window.
const SANITISE = { FORBID_TAGS: ["form"] };

const XLINK = "http://www.w3.org/1999/xlink";

/** Sanitised HTML for a Markdown text; "" for an empty or missing one. */
export function renderMarkdown(text: string | null | undefined): string {
  if (!text) return "";
  const html = markdown.parse(text) as string;
  return DOMPurify.sanitize(html, SANITISE);
}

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
