"""The to-do board in the real window against the stand-in backend, one shell for the
module: the columns and cards, a dry run, the tool-argument form and a field lookup's
browser sign-in."""

from __future__ import annotations

import time

import pytest

from support.harness import wait_until
from support.standin import StandinClient
from tasks_support import (card, click, finish_sign_in, json_body, present,
                           requests_to, set_value, start_board_shell, text_of, wait_column)

DIALOG = "[role=dialog]"


@pytest.fixture(scope="module")
def board(request, binary, xvfb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("tasks-board")
    session, recorder, bus = start_board_shell(binary, xvfb, folder)
    session.recorder = recorder
    session.standin = StandinClient(session.data_dir)
    wait_until(lambda: present(session, card("t-1")), timeout=20, what="the seeded to-dos")
    try:
        yield session
    finally:
        session.close()
        bus.stop()


def test_board_shows_three_columns_with_their_cards(board):
    titles = board.driver.execute_script(
        "return [...document.querySelectorAll('[data-column] h3')].map((h) => h.textContent.trim());")
    assert titles == ["Pending", "Approved", "Done"]
    assert board.driver.execute_script(
        "return [...document.querySelectorAll('[data-column=approved] [data-task-id]')].map((c) => c.dataset.taskId);"
    ) == ["t-2", "t-5"]
    failed = text_of(board, card("t-5"))
    assert "execution failed" in failed and "The server asks you to sign in first." in failed
    assert "Sign in & retry" in failed and "Retry" not in failed.replace("Sign in & retry", "")
    assert "Created issue #127 in acme/backend" in text_of(board, card("t-6"))
    board.axe_check(what="the board")

    click(board, card("t-1"), "Show transcript")
    marks = board.driver.execute_script(
        "return [...document.querySelectorAll(arguments[0] + ' mark')].map((m) => m.textContent);", card("t-1"))
    assert marks == ["crash on resume from sleep", "(it's filed)", "crash on resume  from sleep"]
    board.axe_check(what="the board with a transcript open")

    # At the window's minimum size the three columns still fit side by side.
    board.driver.set_window_rect(width=820, height=520)
    wait_until(lambda: board.driver.execute_script("return innerWidth;") <= 820, timeout=5, what="the small window")
    assert board.driver.execute_script(
        "const b = document.querySelector('[data-testid=task-board]'); return b.scrollWidth <= b.clientWidth;")
    board.axe_check(what="the board at the minimum size")
    board.driver.set_window_rect(width=1100, height=720)

    click(board, "[data-column=pending]", "Newest")
    assert board.driver.execute_script("return localStorage.getItem('taskboard.columnSort.v1');") == '{"pending":"oldest"}'
    click(board, "[data-column=pending]", "Oldest")

    click(board, card("t-1"), "Hide transcript")


def test_approve_and_execute_as_a_dry_run(board):
    click(board, card("t-1"), "Approve")
    wait_column(board, "t-1", "approved")
    click(board, card("t-1"), "Execute")
    wait_column(board, "t-1", "executed")
    shown = text_of(board, card("t-1"))
    assert "This was a dry run — nothing was actually created." in shown
    assert '"headline": "Would call create_issue"' in shown
    assert len(requests_to(board.standin, "POST", "/tasks/t-1/execute")) == 1
    board.axe_check(what="a dry-run card")
    click(board, card("t-1"), "Reopen")
    wait_column(board, "t-1", "approved")


def test_edit_arguments_in_the_schema_form(board):
    click(board, card("t-1"), "Edit args")
    wait_until(lambda: text_of(board, DIALOG + " [role=heading]") == "Tool call: create_issue", timeout=10,
               what="the form")
    fields = board.driver.execute_script(
        "return [...document.querySelectorAll('[data-arg]')].map((f) => f.dataset.arg);")
    assert fields == ["repository", "title", "body", "assignee", "priority", "milestone", "estimate_hours", "labels",
                      "confidential"]
    set_value(board, "[data-arg=milestone] input", "3.9")
    set_value(board, "[data-arg=estimate_hours] input", "2 hours")
    set_value(board, "[data-arg=labels] textarea", '["bug", "desktop"]')
    set_value(board, "[data-arg=priority] input", "high")
    set_value(board, "[data-arg=confidential] input", True)
    board.axe_check(DIALOG, what="the tool-argument form")

    click(board, DIALOG, "Save")
    wait_until(lambda: text_of(board, DIALOG + " [role=alert]") == '"estimate_hours" must be a number.', timeout=5,
               what="the number error")
    set_value(board, "[data-arg=estimate_hours] input", "1.5e1")
    click(board, DIALOG, "Save")
    wait_until(lambda: not present(board, DIALOG), timeout=10, what="the dialog to close")
    saved = json_body(requests_to(board.standin, "PATCH", "/tasks/t-1")[-1])
    assert saved == {"tool_arguments": {"title": "Crash on resume from sleep", "repository": "acme/desktop",
                                        "priority": "high", "milestone": 3, "estimate_hours": 15,
                                        "labels": ["bug", "desktop"], "confidential": True},
                     "tool_argument_labels": {}}


def test_field_lookup_signs_in_through_the_browser(board):
    click(board, card("t-1"), "Edit args")
    wait_until(lambda: present(board, "[data-arg=assignee]"), timeout=10, what="the form")
    click(board, "[data-arg=assignee]", "Search values for assignee")
    wait_until(lambda: "Sign in to the server to search it." in (text_of(board, "[data-lookup=assignee]") or ""),
               timeout=10, what="the lookup asking for a sign-in")
    board.axe_check(DIALOG, what="a lookup asking for a sign-in")
    click(board, "[data-lookup=assignee]", "Sign in & retry")
    opened = board.recorder.wait_for(lambda seen: any("login.github.example" in url for url in seen))
    url = next(url for url in opened if "login.github.example" in url)
    finish_sign_in(board.standin, url)
    wait_until(lambda: "Marco Bianchi" in (text_of(board, "[data-lookup=assignee]") or ""), timeout=15,
               what="the lookup's options after the sign-in")
    click(board, "[data-lookup=assignee]", "Marco Bianchi", prefix=True)
    assert board.driver.execute_script("return document.querySelector('[data-arg=assignee] input').value;") == \
        "Marco Bianchi"
    assert "Sends u_marco" in text_of(board, "[data-arg=assignee]")
    click(board, DIALOG, "Save")
    wait_until(lambda: not present(board, DIALOG), timeout=10, what="the dialog to close")
    saved = json_body(requests_to(board.standin, "PATCH", "/tasks/t-1")[-1])
    assert saved["tool_arguments"]["assignee"] == "u_marco"
    assert saved["tool_argument_labels"] == {"assignee": "Marco Bianchi"}



def test_edit_dialog_saves_and_escape_closes_it(board):
    click(board, card("t-2"), "Edit")
    wait_until(lambda: text_of(board, DIALOG + " [role=heading]") == "Edit task", timeout=10, what="the edit dialog")
    suggestions = lambda: board.driver.execute_script(  # noqa: E731
        "return [...document.querySelectorAll('[role=dialog] datalist option')].map((o) => o.value);")
    wait_until(lambda: "send_email" in suggestions(), timeout=10, what="the discovered tools as suggestions")
    assert suggestions()[0] == "none" and len(set(suggestions())) == len(suggestions())
    board.axe_check(DIALOG, what="the edit dialog")
    board.driver.press("Escape")
    wait_until(lambda: not present(board, DIALOG), timeout=5, what="Escape to close the dialog")

    click(board, card("t-2"), "Edit")
    wait_until(lambda: present(board, DIALOG + " textarea"), timeout=10, what="the edit dialog")
    set_value(board, DIALOG + " textarea", "   ")
    click(board, DIALOG, "Save")
    wait_until(lambda: text_of(board, DIALOG + " [role=alert]") == "Task can't be empty.", timeout=5,
               what="the empty-task error")
    set_value(board, DIALOG + " textarea", "  Send the beta invite to all design partners ")
    set_value(board, DIALOG + " input[placeholder='(optional)']", "Lena")
    set_value(board, DIALOG + " input[placeholder=none]", "")
    click(board, DIALOG, "Save")
    wait_until(lambda: not present(board, DIALOG), timeout=10, what="the dialog to close")
    assert json_body(requests_to(board.standin, "PATCH", "/tasks/t-2")[-1]) == {
        "task": "Send the beta invite to all design partners", "owner": "Lena", "suggested_tool": "none"}
    wait_until(lambda: "Owner: Lena" in text_of(board, card("t-2")), timeout=10, what="the card to show the edit")


def test_a_to_do_edit_dialog_reopened_while_its_save_is_on_its_way_keeps_the_first_edit(board):
    """The backend takes the text's save only after 6 s; meanwhile the user cancels the dialog,
    opens it again and changes the owner. The dialog opened again starts from the text on its
    way, and its own save sends both, after the first."""
    delay_s = 6
    text = "Send the beta invite to every design partner by Friday"
    owner_before = next(t for t in board.standin.call("GET", "/tasks")["tasks"] if t["id"] == "t-2")["owner"]
    since = board.standin.last_seq()
    board.standin.add_rule({"method": "PATCH", "path": "/tasks/t-2", "delay_ms": delay_s * 1000, "times": 1})
    patches = lambda: [r for r in board.standin.journal(since) if (r["method"], r["path"]) == ("PATCH", "/tasks/t-2")]  # noqa: E731
    textarea = lambda: board.driver.execute_script(  # noqa: E731
        "const box = document.querySelector('[role=dialog] textarea'); return box ? box.value : null;")

    click(board, card("t-2"), "Edit")
    wait_until(lambda: textarea() is not None, timeout=10, what="the edit dialog")
    set_value(board, DIALOG + " textarea", text)
    click(board, DIALOG, "Save")
    first = wait_until(patches, timeout=10, what="the text's save on its way")[0]
    click(board, DIALOG, "Cancel")
    wait_until(lambda: not present(board, DIALOG), timeout=5, what="Cancel to close the dialog")
    click(board, card("t-2"), "Edit")
    wait_until(lambda: textarea() == text, timeout=10, what="the dialog opened again with the text on its way")
    shown_at = time.time()
    set_value(board, DIALOG + " input[placeholder='(optional)']", "Marco")
    click(board, DIALOG, "Save")
    wait_until(lambda: not present(board, DIALOG), timeout=delay_s + 20, what="the dialog closed by its own save")

    def held() -> bool:
        task = next(t for t in board.standin.call("GET", "/tasks")["tasks"] if t["id"] == "t-2")
        return (task["task"], task["owner"]) == (text, "Marco")

    wait_until(held, timeout=10, what="the backend holding both edits")
    wait_until(lambda: text in text_of(board, card("t-2")) and "Owner: Marco" in text_of(board, card("t-2")),
               timeout=10, what="the card showing both edits")
    # The dialog was opened again while the first save was on its way, and the second save left after it.
    assert shown_at < first["time"] + delay_s
    bodies = [json_body(r) for r in patches()]
    assert [(b["task"], b["owner"]) for b in bodies] == [(text, owner_before), (text, "Marco")]


def test_a_required_name_given_twice_still_draws_the_dialog_and_escape_closes_it(board):
    # A tool server whose schema names "body" twice among the required arguments.
    schema = board.standin.call("GET", "/tasks/t-1/tool-schema")
    schema["schema"]["required"] = ["repository", "title", "body", "body"]
    board.standin.add_rule({"method": "GET", "path": "/tasks/t-1/tool-schema", "status": 200, "body": schema,
                            "times": 1})
    click(board, card("t-1"), "Edit args")
    chips = lambda: board.driver.execute_script(  # noqa: E731
        "return [...document.querySelectorAll('[data-testid=missing-args] > span')].map((s) => s.textContent.trim());")
    wait_until(lambda: chips() == ["Required — fill in:", "body", "body"], timeout=10,
               what="both chips of the repeated name")
    fields = board.driver.execute_script("return [...document.querySelectorAll('[data-arg]')].map((f) => f.dataset.arg);")
    assert fields[:3] == ["repository", "title", "body"] and len(fields) == 9
    board.axe_check(DIALOG, what="the tool-argument form with a repeated required name")

    board.driver.press("Escape")
    wait_until(lambda: not present(board, DIALOG), timeout=5, what="Escape to close the dialog")
    # Nothing is left over the board: the card under the window's centre takes the pointer
    # (the closing dialog gives the page its pointer back a moment after it has gone).
    wait_until(lambda: board.driver.execute_script(
        "return !document.querySelector('[data-dialog-overlay]') &&"
        " !!document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('[data-testid=task-board]');"),
        timeout=5, what="the board under the pointer again")
    # And the dialog opens again.
    click(board, card("t-1"), "Edit args")
    wait_until(lambda: present(board, DIALOG + " [data-arg=title]"), timeout=10, what="the dialog again")
    board.driver.press("Escape")
    wait_until(lambda: not present(board, DIALOG), timeout=5, what="Escape to close it again")
