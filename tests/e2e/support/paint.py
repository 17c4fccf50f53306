"""The paint-cost gate: no element shown in the window draws a blurred shadow or filter.

Where no graphics device renders in hardware, the shell has WebKit draw the page on the CPU,
and a blurred shadow then makes each repaint of its area many times dearer: the board's
five cards with soft shadows took a repaint of the whole window from about 20 ms to over
100 ms, a stall the user sees. The page's theme draws raised surfaces crisp; this finds
what slips past it (a bare `shadow` class, an arbitrary shadow value, a blur filter, a
library's inline style).

Backdrop filters are not judged: the design asks for a blurred backdrop behind two
full-window overlays (the set-up wizard and What's new), shown in front of a page the
user is not working in while they are open.
"""

from __future__ import annotations

from typing import Any

from support.harness import WebDriver

ELEMENTS_SHOWN = 8

_FIND = """
const [selector] = arguments;
const root = selector === null ? document.documentElement : document.querySelector(selector);
if (!root) return [];
// A computed shadow list is "colour x y blur spread [inset]" items, comma-separated; a
// blur is an item's third length above zero. The pieces of a colour split at its own
// commas hold no lengths, so they never count.
function blurred(value) {
  if (!value || value === "none") return false;
  return value.split(",").some((item) => {
    const lengths = item.match(/-?[\\d.]+px/g) ?? [];
    return lengths.length >= 3 && parseFloat(lengths[2]) > 0;
  });
}
function describe(element, pseudo) {
  const testId = element.getAttribute("data-testid");
  const classes = String(element.getAttribute("class") ?? "").trim().split(/\\s+/).slice(0, 6).join(".");
  return element.tagName.toLowerCase() + (element.id ? `#${element.id}` : "") + (testId ? `[data-testid=${testId}]` : "")
    + (classes ? "." + classes : "") + (pseudo ?? "");
}
const found = [];
for (const element of [root, ...root.querySelectorAll("*")]) {
  if (element.getClientRects().length === 0) continue;
  for (const pseudo of [null, "::before", "::after"]) {
    const style = getComputedStyle(element, pseudo);
    if (pseudo && style.content === "none") continue;
    const reasons = [];
    if (blurred(style.boxShadow)) reasons.push(`box-shadow: ${style.boxShadow}`);
    if (blurred(style.textShadow)) reasons.push(`text-shadow: ${style.textShadow}`);
    if (/blur\\(|drop-shadow\\(/.test(style.filter)) reasons.push(`filter: ${style.filter}`);
    if (reasons.length) found.push({ element: describe(element, pseudo), reasons });
  }
}
return found;
"""


class BlurredPaint(AssertionError):
    """Elements shown with a blurred shadow or a blur filter."""

    def __init__(self, what: str, found: list[dict]):
        self.found = found
        lines = [f"{len(found)} element(s) in {what} draw a blur, which repaints slowly on the CPU:"]
        for entry in found[:ELEMENTS_SHOWN]:
            lines.append(f"- {entry['element']}: {'; '.join(entry['reasons'])}")
        if len(found) > ELEMENTS_SHOWN:
            lines.append(f"  … and {len(found) - ELEMENTS_SHOWN} more")
        super().__init__("\n".join(lines))


def blurred_paint(driver: WebDriver, selector: str | None = None) -> list[dict]:
    """Every element shown in the page (or under `selector`) that draws a blur, as dicts
    with the element and its reasons."""
    return driver.execute_script(_FIND, selector)


def paint_check(driver: WebDriver, context: Any = None, what: str = "the page") -> None:
    """Raises BlurredPaint when any element shown draws a blur. `context` is a CSS
    selector, or axe's {"include": [...]} form, whose first selector is checked."""
    selector = context
    if isinstance(context, dict):
        include = context.get("include") or [None]
        selector = include[0]
        if isinstance(selector, list):
            selector = selector[0]
    found = blurred_paint(driver, selector)
    if found:
        raise BlurredPaint(what, found)
