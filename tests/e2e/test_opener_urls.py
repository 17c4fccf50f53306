"""The opener through the page bridge: a URL of one of the six granted schemes reaches the
system's handler (a recorder in this test's XDG folders); any other URL, and the
operations the permission set does not grant, are refused with an error."""

import pytest

OPEN_URL_CASES = [
    ("https://tessavo.app/help?topic=engine&lang=en", True),
    ("http://example.com/", True),
    ("mailto:support@tessavo.app?subject=Feedback", True),
    ("tel:+4930123456", True),
    ("message:%3C1234%40mail.example%3E", True),
    ("x-apple.systempreferences:com.apple.preference.security", True),
    ("file:///etc/passwd", False),
    ("javascript:alert(1)", False),
    ("ftp://example.com/file", False),
    ("HTTPS-evil:https://example.com", False),
]


def test_open_url_reaches_the_system_handler_only_inside_the_scope(launch_shell, recorder):
    shell = launch_shell()
    for url, allowed in OPEN_URL_CASES:
        reply = shell.invoke("opener.open_url", {"url": url})
        if allowed:
            assert reply == {"ok": True, "value": None}, url
        else:
            assert reply["ok"] is False, url
            assert "not allowed" in reply["error"], reply

    wanted = [url for url, allowed in OPEN_URL_CASES if allowed]
    seen = recorder.wait_for(lambda opened: all(url in opened for url in wanted))
    refused = [url for url, allowed in OPEN_URL_CASES if not allowed]
    assert not [url for url in seen if url in refused], seen


def test_open_url_argument_errors(shell):
    for args in ({}, {"url": 42}, {"url": None}):
        reply = shell.invoke("opener.open_url", args)
        assert reply["ok"] is False
        assert reply["error"].startswith("invalid args `url` for command `opener.open_url`: "), reply


@pytest.mark.parametrize("operation, args", [
    ("opener.open_path", {"path": "/etc"}),
    ("global_shortcut.unregister_all", {}),
    ("process.exit", {"code": 0}),
])
def test_operations_outside_the_grant_set_are_refused(shell, operation, args):
    reply = shell.invoke(operation, args)
    assert reply == {"ok": False, "error": f"{operation} is not allowed"}
    assert shell.alive()
    assert shell.invoke("crash_state")["ok"], "the shell keeps answering"


def test_unknown_operations_are_not_found(shell):
    assert shell.invoke("opener.open_everything", {}) == {
        "ok": False, "error": "Command opener.open_everything not found"}
