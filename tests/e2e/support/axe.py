"""The accessibility gate: axe-core, injected into the real window through WebDriver.

The page's content-security policy forbids inline and injected page scripts, but WebDriver's
scripts run as automation scripts outside that policy, so axe-core loads and runs there
without touching the page's own code. axe-core comes from the web interface's dev
dependencies (ui/node_modules/axe-core).
"""

from __future__ import annotations

from functools import cache
from typing import Any

from support.harness import REPO_ROOT, WebDriver

AXE_SOURCE = REPO_ROOT / "ui" / "node_modules" / "axe-core" / "axe.min.js"
# Violations of these impacts fail the gate; "minor" and "moderate" ones are reported
# back to the caller but do not fail it.
BLOCKING_IMPACTS = ("serious", "critical")
# Nodes listed per violation in the failure message.
NODES_SHOWN = 5

_RUN = """
const [context, done] = arguments;
window.axe.run(context === null ? document : context, { resultTypes: ["violations"] }).then(
  (result) => done({ violations: result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help, helpUrl: v.helpUrl,
    nodes: v.nodes.map((n) => ({ target: n.target, html: n.html, summary: n.failureSummary })),
  })) }),
  (error) => done({ error: String(error && error.stack || error) }));
"""


class AccessibilityViolations(AssertionError):
    """Serious or critical axe-core violations; the message lists each with its nodes."""

    def __init__(self, what: str, violations: list[dict]):
        self.violations = violations
        super().__init__(format_violations(what, violations))


@cache
def _axe_source() -> str:
    if not AXE_SOURCE.exists():
        raise FileNotFoundError(f"{AXE_SOURCE} is missing: run npm ci in ui/ (axe-core is a dev dependency)")
    return AXE_SOURCE.read_text()


def axe_violations(driver: WebDriver, context: Any = None) -> list[dict]:
    """Every axe-core violation in the page (or in `context`: a CSS selector, or axe's
    {"include": [...], "exclude": [...]}), as dicts with id, impact, help, helpUrl and
    nodes (target, html, summary)."""
    if not driver.execute_script("return typeof window.axe === 'object';"):
        driver.execute_script(_axe_source() + "\n;return null;")
    reply = driver.execute_async_script(_RUN, context, timeout=60)
    if "error" in reply:
        raise RuntimeError(f"axe-core failed in the page: {reply['error']}")
    return reply["violations"]


def axe_check(driver: WebDriver, context: Any = None, what: str = "the page") -> list[dict]:
    """Runs axe-core and raises AccessibilityViolations when any violation is serious or
    critical; returns the lesser ones."""
    violations = axe_violations(driver, context)
    blocking = [v for v in violations if v["impact"] in BLOCKING_IMPACTS]
    if blocking:
        raise AccessibilityViolations(what, blocking)
    return violations


def format_violations(what: str, violations: list[dict]) -> str:
    lines = [f"{len(violations)} serious or critical accessibility violation(s) in {what}:"]
    for violation in violations:
        lines.append(f"- {violation['id']} ({violation['impact']}): {violation['help']} <{violation['helpUrl']}>")
        for node in violation["nodes"][:NODES_SHOWN]:
            lines.append(f"    at {' '.join(map(str, node['target']))}: {node['html'][:200]}")
            for reason in (node["summary"] or "").splitlines():
                if reason.strip():
                    lines.append(f"      {reason.strip()}")
        hidden = len(violation["nodes"]) - NODES_SHOWN
        if hidden > 0:
            lines.append(f"    … and {hidden} more node(s)")
    return "\n".join(lines)
