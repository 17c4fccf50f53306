"""The MCP Tools and Tasks settings pages in the real window, one shell for the module: a
tool server's browser sign-in, masked values, adding a registry server after confirming,
switching live execution, two quick switches whose first write the backend takes late (or takes
and then fails its call), and a live execution that fails on the board."""

from __future__ import annotations

import time

import pytest

from support.harness import wait_until
from support.standin import StandinClient
from tasks_support import (card, click, finish_sign_in, json_body, present,
                           requests_to, set_value, start_board_shell, text_of)

SETTINGS = "[data-testid=settings]"
CONFIRM = "[role=alertdialog], [role=dialog]"


@pytest.fixture(scope="module")
def app(binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("task-settings")
    session, recorder, bus = start_board_shell(binary, xvfb, folder)
    session.recorder = recorder
    session.standin = StandinClient(session.data_dir)
    session.folder = folder
    try:
        yield session
    finally:
        session.close()
        bus.stop()


def open_category(session, label: str) -> None:
    if not present(session, SETTINGS):
        session.driver.click(session.driver.find("header nav button[title='Settings']"))
    click(session, "nav[aria-label='Settings categories']", label)
    wait_until(lambda: present(session, f"{SETTINGS} [data-category]"), timeout=10, what="the settings page")


def row(server: str) -> str:
    return f'[data-server="{server}"]'


def test_tool_server_sign_in_waits_for_the_browser(app):
    open_category(app, "MCP Tools")
    wait_until(lambda: present(app, row("github")), timeout=10, what="the server rows")
    env_box = f"{row('mail')} input[aria-label=Environment]"
    assert app.driver.execute_script("return document.querySelector(arguments[0]).type;", env_box) == "password"
    app.axe_check(what="the MCP Tools page")
    click(app, row("mail"), "Show environment")
    assert app.driver.execute_script("return document.querySelector(arguments[0]).type;", env_box) == "text"

    click(app, row("github"), "Discover tools")
    wait_until(lambda: "This server requires authorization" in (text_of(app, row("github")) or ""), timeout=10,
               what="the sign-in warning")
    click(app, row("github"), "Sign in")
    wait_until(lambda: "Waiting for browser…" in text_of(app, row("github")), timeout=5, what="the browser wait")
    opened = app.recorder.wait_for(lambda seen: any("login.github.example" in url for url in seen))
    app.axe_check(what="a server waiting for the browser sign-in")
    polls = lambda: requests_to(app.standin, "GET", "/config/mcp/auth/status?id=github")  # noqa: E731
    wait_until(lambda: polls(), timeout=10, what="the page asking for the outcome while the browser is open")
    finish_sign_in(app.standin, next(url for url in opened if "login.github.example" in url))
    wait_until(lambda: "signed in" in text_of(app, row("github")), timeout=10, what="the row signed in")
    shown = text_of(app, row("github"))
    assert "3 tools" in shown and "create_issue" in shown
    assert len(polls()) >= 2


def test_registry_server_is_added_after_confirming(app):
    open_category(app, "MCP Tools")
    click(app, SETTINGS, "Browse directory")
    set_value(app, "input[aria-label='Search the MCP registry']", "file")
    click(app, "[data-testid=mcp-registry]", "Search")
    entry = '[data-registry="io.github.acme-labs/filesystem"]'
    wait_until(lambda: present(app, entry), timeout=10, what="the registry result")
    assert "by github.com/acme-labs (GitHub-verified)" in text_of(app, entry)
    app.axe_check(what="the registry directory")
    click(app, entry, "Add")
    wait_until(lambda: present(app, CONFIRM), timeout=5, what="the confirmation")
    assert 'npx -y @acme-labs/mcp-filesystem "/home/me/Shared Notes"' in text_of(app, CONFIRM)
    app.axe_check(CONFIRM, what="the add confirmation")
    click(app, CONFIRM, "Add")
    wait_until(lambda: text_of(app, entry + " button") == "Added", timeout=5, what="the entry marked added")
    saved = wait_until(lambda: [json_body(r) for r in requests_to(app.standin, "PUT", "/config/mcp")], timeout=10,
                       what="the servers saved")
    servers = {server["id"]: server for server in saved[-1]["servers"]}
    assert servers["filesystem"]["args"] == ["-y", "@acme-labs/mcp-filesystem", "/home/me/Shared Notes"]
    assert servers["filesystem"]["enabled"] is True
    assert servers["mail"]["args"][-1] == "Work Inbox"
    assert servers["mail"]["env"] == {"MAIL_ACCOUNTS": "work,personal", "MAIL_TOKEN": "tok-3f9a-live"}
    click(app, SETTINGS, "Hide directory")


class LiveSwitch:
    """The Tasks page's live-execution switch, opened and showing what the backend holds."""

    selector = "[role=switch][aria-labelledby]"

    def __init__(self, app):
        self.app = app
        open_category(app, "Tasks")
        wait_until(lambda: text_of(app, "[data-testid=execution-mode]") in ("live", "preview only"), timeout=10,
                   what="the mode")
        self.before = self.held()
        assert self.shown() == self.before
        self.puts_before = len(requests_to(app.standin, "PUT", "/config/execution"))

    def shown(self) -> bool:
        return self.app.driver.execute_script(
            "return document.querySelector(arguments[0]).getAttribute('aria-checked');", self.selector) == "true"

    def held(self) -> bool:
        return self.app.standin.call("GET", "/config/execution")["dry_run"] is not True

    def puts(self) -> list:
        """The writes of the switch since it was opened."""
        return requests_to(self.app.standin, "PUT", "/config/execution")[self.puts_before:]

    def click_twice(self) -> None:
        self.app.driver.click(self.app.driver.find(self.selector))
        self.app.driver.click(self.app.driver.find(self.selector))


def test_two_quick_switches_end_on_what_the_backend_holds(app):
    """The first write waits 1.5 s in the backend before it is taken: the switch's second
    click must not reach the backend before it, or the backend would take the first last."""
    live = LiveSwitch(app)
    app.standin.add_rule({"path": "/config/execution", "method": "PUT", "delay_ms": 1500, "times": 1})
    live.click_twice()
    first = wait_until(live.puts, timeout=10, what="the first write")[0]
    # Past the first write's answer, when every write the clicks made has left.
    wait_until(lambda: time.time() > first["time"] + 2.0, timeout=10, what="the first write's answer")
    wait_until(lambda: live.shown() == live.held() == live.before, timeout=10,
               what="the switch and the backend back where they were")
    writes = live.puts()
    assert [json_body(write)["dry_run"] for write in writes] == [live.before, not live.before]
    assert writes[1]["time"] >= first["time"] + 1.5
    assert not present(app, f"{SETTINGS} [role=alert]")


def test_a_switch_whose_write_was_taken_but_failed_ends_on_the_click_back(app):
    """The backend takes the first write, then its call fails 1.5 s later (a reply lost, or one
    past the shell's time-out): the click back made meanwhile still leaves, though it equals
    what the screen showed before, so the backend ends on it, beside the first write's error."""
    live = LiveSwitch(app)
    app.standin.add_rule({"path": "/config/execution", "method": "PUT", "applied": True, "delay_ms": 1500,
                          "status": 500, "body": "reply lost", "times": 1})
    live.click_twice()
    wait_until(lambda: len(live.puts()) == 2 and live.shown() == live.held() == live.before
               and text_of(app, f"{SETTINGS} [role=alert]") == "500 reply lost", timeout=15,
               what="the click back written, shown, and the first write's error")
    assert [json_body(write)["dry_run"] for write in live.puts()] == [live.before, not live.before]


def test_live_execution_switch_and_a_failed_live_execution(app):
    open_category(app, "Tasks")
    switch = "[role=switch][aria-labelledby]"
    wait_until(lambda: text_of(app, "[data-testid=execution-mode]") == "preview only", timeout=10, what="the mode")
    app.axe_check(what="the Tasks page")

    app.standin.add_rule({"path": "/config/execution", "method": "PUT", "status": 503, "body": "busy", "times": 1})
    app.driver.click(app.driver.find(switch))
    wait_until(lambda: text_of(app, f"{SETTINGS} [role=alert]") == "503 busy", timeout=10, what="the refusal")
    assert app.driver.execute_script("return document.querySelector(arguments[0]).getAttribute('aria-checked');",
                                     switch) == "false"
    app.driver.click(app.driver.find(switch))
    wait_until(lambda: text_of(app, "[data-testid=execution-mode]") == "live", timeout=10, what="live execution")
    wait_until(lambda: app.standin.call("GET", "/config/execution") == {"dry_run": False}, timeout=10,
               what="live execution saved")
    assert not present(app, f"{SETTINGS} [role=alert]")

    click(app, SETTINGS, "Done")
    wait_until(lambda: present(app, card("t-2")), timeout=10, what="the board")
    click(app, card("t-2"), "Execute")
    wait_until(lambda: "send_email needs to, subject, body" in (text_of(app, card("t-2")) or ""), timeout=15,
               what="the failure on the card")
    assert text_of(app, "[data-testid=task-board] [role=alert]").startswith(
        "Execution failed: send_email needs to, subject, body")
    assert "execution failed" in text_of(app, card("t-2"))
    app.axe_check(what="a failed live execution")
