import DOMPurify from "dompurify";
import { Marked } from "marked";
import { openExternal } from "./api";

// Summaries, answers, briefings and release notes arrive as Markdown written by a
// language model or a remote server: the HTML is always sanitised before the page
// inserts it, and its links never navigate the application window.

const markdown = new Marked({ gfm: true, breaks: true, async: false });

// The sanitiser's defaults keep forms, whose submission would navigate the window.
const SANITISE = { FORBID_TAGS: ["form"] };

/** Sanitised HTML for a Markdown text; "" for an empty or missing one. */
export function renderMarkdown(text: string | null | undefined): string {
  if (!text) return "";
  const html = markdown.parse(text) as string;
  return DOMPurify.sanitize(html, SANITISE);
}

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
