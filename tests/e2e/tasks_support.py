"""Helpers of the to-do board's end-to-end tests: one shell with a URL recorder for a
module, buttons found by their text, values typed the way the page reads them."""

from __future__ import annotations

import json
from pathlib import Path
from urllib.parse import parse_qs, urlparse

from support.harness import DbusSession, ScratchHome, WebDriverError, shell_environment, start_shell, wait_until
from support.url_recorder import UrlRecorder
from support.frame import connection_state
from support.standin import StandinClient

_MARK = r"""
const [scope, label, prefix] = arguments;
const root = document.querySelector(scope);
if (!root) return "no scope";
const text = (b) => b.textContent.replace(/\s+/g, ' ').trim();
const button = [...root.querySelectorAll('button')].find(
  (b) => (prefix ? text(b).startsWith(label) : text(b) === label) || b.getAttribute('aria-label') === label);
if (!button) return "no button";
if (button.disabled) return "disabled";
document.querySelectorAll('[data-e2e-target]').forEach((e) => e.removeAttribute('data-e2e-target'));
button.setAttribute('data-e2e-target', '');
return "ok";
"""

_SET_VALUE = """
const [css, value] = arguments;
const box = document.querySelector(css);
box.focus();
if (box.type === 'checkbox') { if (box.checked !== value) box.click(); return; }
box.value = value;
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new Event('change', { bubbles: true }));
"""


def start_board_shell(binary, xvfb, folder: Path):
    """A shell with the system's URL handler replaced by a recorder; (session, recorder,
    bus). The caller closes the session and stops the bus."""
    bus = DbusSession()
    scratch = ScratchHome(folder / "user")
    recorder = UrlRecorder(folder / "url-recorder")
    recorder.install(data_home=scratch.root / "data", config_home=scratch.root / "config")
    session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch), scratch,
                          xvfb.display, folder / "webdriver.log")
    session.wait_page_ready()
    wait_until(lambda: connection_state(session) == "connected", timeout=40, what="the connected frame")
    return session, recorder, bus


def click(session, scope: str, label: str, timeout: float = 10, prefix: bool = False) -> None:
    """Clicks the enabled button reading `label` (text or accessible name; with `prefix`,
    text beginning with it) inside `scope`."""
    def attempt() -> bool:
        if session.driver.execute_script(_MARK, scope, label, prefix) != "ok":
            return False
        try:
            session.driver.click(session.driver.find("[data-e2e-target]"))
        except WebDriverError as error:
            # Just rendered or scrolled into view: the driver may not take the click yet.
            if "not interactable" not in str(error):
                raise
            return False
        return True

    wait_until(attempt, timeout=timeout, what=f"an enabled button {label!r} in {scope} to take a click")


def present(session, css: str) -> bool:
    """Whether something matches `css` (asked in the page: an element the driver found a
    moment ago may already be gone)."""
    return session.driver.execute_script("return document.querySelector(arguments[0]) !== null;", css)


def set_value(session, css: str, value) -> None:
    session.driver.execute_script(_SET_VALUE, css, value)


def text_of(session, css: str) -> str | None:
    return session.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;",
        css)


def card(task_id: str) -> str:
    return f'[data-task-id="{task_id}"]'


def column_of(session, task_id: str) -> str | None:
    return session.driver.execute_script(
        "const c = document.querySelector(arguments[0]); const col = c && c.closest('[data-column]');"
        "return col ? col.getAttribute('data-column') : null;", card(task_id))


def wait_column(session, task_id: str, column: str, timeout: float = 15) -> None:
    wait_until(lambda: column_of(session, task_id) == column, timeout=timeout,
               what=f"{task_id} in the {column} column")


def requests_to(standin: StandinClient, method: str, path: str) -> list[dict]:
    return [r for r in standin.journal() if r["method"] == method and r["path"] == path]


def finish_sign_in(standin: StandinClient, authorize_url: str, **outcome: str) -> None:
    """Plays the browser: comes back from the authorization page to the backend."""
    state = parse_qs(urlparse(authorize_url).query)["state"][0]
    params = "&".join(f"{key}={value}" for key, value in (outcome or {"code": "e2e"}).items())
    standin.call("GET", f"/mcp/oauth/callback?state={state}&{params}")


def json_body(request: dict):
    return json.loads(request["body"])
