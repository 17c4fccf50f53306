import DOMPurify from "dompurify";
import { Marked } from "marked";

// Summaries, answers, briefings and release notes arrive as Markdown written by a
// language model or a remote server: the HTML is always sanitised before the page
// inserts it (and `linksOpenOutside` keeps its links from navigating the window).
// The page loads this module on first use, through `MarkdownRenderer`.

const markdown = new Marked({ gfm: true, breaks: true, async: false });

// The sanitiser's defaults keep forms, whose submission would navigate the window.
const SANITISE = { FORBID_TAGS: ["form"] };

/** Sanitised HTML for a Markdown text; "" for an empty or missing one. */
export function renderMarkdown(text: string | null | undefined): string {
  if (!text) return "";
  const html = markdown.parse(text) as string;
  return DOMPurify.sanitize(html, SANITISE);
}
