"""The application frame in the real window against the stand-in backend: start-up
states, the activity bar and the page log's fallback (the connected frame: see
test_frame_connected.py)."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

from support.frame import header_fit, page_text, wait_connection
from support.harness import wait_until
from support.standin import StandinClient

# Failing health attempts: each is a quick reply plus the page's 250 ms pause.
HEALTH_GIVE_UP = 40 * 0.25 + 20
# get_backend_info waits 35 s for a backend that never reports.
INFO_GIVE_UP = 35 + 20

HEALTH_FAILS = {"path": "/health", "status": 503, "body": "starting"}


def rules_env(*rules: dict) -> dict[str, str]:
    return {"STANDIN_RULES": json.dumps(list(rules))}


def wait_state(session, state: str, timeout: float) -> None:
    wait_connection(session, state, timeout)


def click_text(session, css: str, text: str) -> None:
    for element in session.driver.find_all(css):
        if session.driver.text(element).strip() == text:
            session.driver.click(element)
            return
    raise AssertionError(f"no {css} reading {text!r}")


# The header's disabled controls whose text (label or icon) reads below 4.5:1 on the
# header, with their opacity taken in: a contrast check may meet one at the moment it
# turns disabled, and then measures it like a live control.
_DISABLED_NAV_CONTRAST = """
const rgb = (text) => text.match(/[\\d.]+/g).map(Number);
const luminance = ([r, g, b]) => [r, g, b].map((c) => c / 255)
  .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
const header = rgb(getComputedStyle(document.querySelector('header')).backgroundColor);
return [...document.querySelectorAll('header nav button:disabled')].map((button) => {
  let opacity = 1;
  for (let el = button; el; el = el.parentElement) opacity *= Number(getComputedStyle(el).opacity);
  const seen = rgb(getComputedStyle(button).color).slice(0, 3).map((c, i) => c * opacity + header[i] * (1 - opacity));
  const [light, dark] = [luminance(seen), luminance(header)].sort((x, y) => y - x);
  return [button.getAttribute('aria-label') || button.textContent.trim(), (light + 0.05) / (dark + 0.05)];
}).filter(([, ratio]) => ratio < 4.5);
"""


def disabled_navigation_contrast(session) -> list:
    assert session.driver.execute_script("return document.querySelectorAll('header nav button:disabled').length") > 0
    return session.driver.execute_script(_DISABLED_NAV_CONTRAST)


@pytest.mark.parametrize("case", [
    {"name": "backend never reports", "env": {"STANDIN_NO_RUNTIME_FILE": "1"}, "state": "no-backend",
     "badge": "no backend", "timeout": INFO_GIVE_UP},
    {"name": "health fails", "env": rules_env(HEALTH_FAILS), "state": "offline",
     "badge": "backend offline", "timeout": HEALTH_GIVE_UP},
], ids=lambda case: case["name"])
def test_unreachable_backend_shows_the_reason_and_retry(launch_shell, case):
    session = launch_shell(case["env"])
    wait_until(lambda: page_text(session, "[data-testid=starting-up]"), timeout=10, what="Starting up…")
    session.axe_check(what="the starting-up screen")
    wait_state(session, case["state"], timeout=case["timeout"])
    session.axe_check(what=f"the {case['state']} recovery screen")
    assert disabled_navigation_contrast(session) == [], "a disabled navigation control that does not read at 4.5:1"
    # The header with its badge still fits with large text at the minimum size.
    fit = header_fit(session, 820, 520, "200%")
    assert fit["clipped"] == [] and fit["header"][0] <= fit["header"][1] and fit["page"][0] <= fit["page"][1], fit
    assert page_text(session, "[data-testid=connection-badge]") == case["badge"]
    buttons = session.driver.execute_script(
        "return [...document.querySelectorAll('[data-testid=recovery] button')].map((b) => b.textContent.trim());")
    assert buttons[0] == "Retry"


# The bar's visibility as the page saw it, recorded from the moment Retry is pressed,
# with the animations running and the connection state at each change.
WATCH_BAR = """
window.__barSeen = [];
const bar = document.querySelector('[role=progressbar]');
new MutationObserver(() => window.__barSeen.push({
  visible: bar.getAttribute('data-visible'),
  animations: document.getAnimations().map((a) => a.animationName || 'fade'),
  state: document.querySelector('[data-connection]').getAttribute('data-connection'),
})).observe(bar, { attributes: true, attributeFilter: ['data-visible'] });
"""


def reduced_motion(scratch) -> None:
    """The desktop's "no animations" setting, which the web view reports as a
    preference for reduced motion."""
    folder = scratch.root / "config" / "gtk-3.0"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.ini").write_text("[Settings]\ngtk-enable-animations=0\n")


@pytest.mark.parametrize("case", [
    {"name": "slow call", "delay_ms": 600, "shown": True, "reduced": False},
    {"name": "slow call, reduced motion", "delay_ms": 600, "shown": True, "reduced": True},
    {"name": "fast call", "delay_ms": 0, "shown": False, "reduced": False},
], ids=lambda case: case["name"])
def test_activity_bar_shows_and_moves_only_for_slow_calls(launch_shell, scratch, case):
    if case["reduced"]:
        reduced_motion(scratch)
    session = launch_shell(rules_env(dict(HEALTH_FAILS, times=40)))
    wait_state(session, "offline", timeout=HEALTH_GIVE_UP)
    assert session.driver.execute_script(
        "return matchMedia('(prefers-reduced-motion: reduce)').matches;") is case["reduced"]
    standin = StandinClient(session.data_dir)
    if case["delay_ms"]:
        standin.add_rule({"path": "/health", "delay_ms": case["delay_ms"], "times": 1})
    session.driver.execute_script(WATCH_BAR)
    click_text(session, "[data-testid=recovery] button", "Retry")
    wait_state(session, "connected", timeout=20)
    seen = wait_until(lambda: session.driver.execute_script(
        "return window.__barSeen.length && window.__barSeen.at(-1).visible === 'false' && window.__barSeen;"),
        timeout=15, what="the bar to hide") if case["shown"] else session.driver.execute_script(
        "return window.__barSeen;")
    # Once connected, the stores started then load their data: only Retry's own call counts.
    retry_bar = [change for change in seen if change["visible"] == "true" and change["state"] != "connected"]
    assert bool(retry_bar) is case["shown"], seen
    if case["shown"]:
        # The segment slides while the bar shows, unless the user asked for less motion.
        assert ("activity-slide" in retry_bar[0]["animations"]) is not case["reduced"], retry_bar[0]
    assert page_text(session, "[role=progressbar]") == ""
    # Hidden again: once the fade is over, nothing of the bar runs.
    wait_until(lambda: session.driver.execute_script(
        "const bar = document.querySelector('[role=progressbar]');"
        "return document.getAnimations().every((a) => !bar.contains(a.effect && a.effect.target));"),
        timeout=5, what="the bar's animations to end")
    session.axe_check(what="the connected frame after Retry")


def test_failed_log_upload_falls_back_one_line_per_entry(launch_shell):
    session = launch_shell(rules_env({"path": "/diagnostics/log", "status": 500, "body": "log store down"}))
    wait_state(session, "connected", timeout=40)
    probes = ["probe one", "probe \"two\"", "probe three " + "x" * 3000]
    session.driver.execute_script(
        "for (const text of arguments[0]) setTimeout(() => { throw new Error(text); }, 0);", probes)
    fallback = Path(session.log_dir) / "frontend-fallback.jsonl"
    # A batch's lines are written one after another, after any batch before it: the errors' own.
    wait_until(lambda: fallback.exists() and fallback.read_text().count('"event":"window_error"') >= len(probes),
               timeout=15, what="the errors' fallback lines")
    time.sleep(3.5)  # nothing else may follow for this batch
    lines = fallback.read_text().splitlines()
    logged = [json.loads(line) for line in lines]
    assert all(list(entry) == ["ts", "level", "source", "event", "fields"] for entry in logged)
    # The page's own start-up entries (the tool-arguments dialog's) share the batch.
    entries = [entry for entry in logged if entry["event"] == "window_error"]
    assert [(e["level"], e["source"], e["event"]) for e in entries] == [("error", "frontend", "window_error")] * 3
    for entry, probe in zip(entries, probes):
        assert probe[:16] in entry["fields"]["error"]
    assert len(entries[2]["fields"]["error"]) == 2001 and entries[2]["fields"]["error"].endswith("x…")
    assert all(e["ts"].endswith("Z") and len(e["ts"]) == 24 for e in entries)
    uploads = [r for r in StandinClient(session.data_dir).journal() if r["path"] == "/diagnostics/log"]
    assert len(uploads) == 1
    uploaded = [e["event"] for e in json.loads(uploads[0]["body"])["entries"]]
    assert [event for event in uploaded if event == "window_error"] == ["window_error"] * 3
    assert len(uploaded) == len(logged)
