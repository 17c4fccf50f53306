"""The opener through the page bridge: a URL of one of the six granted schemes reaches the
system's handler (a recorder in this test's XDG folders); any other URL, a mail link that
would fill in more than the message, a URL holding a bidirectional text control, and the
operations the permission set does not grant, are refused with an error."""

import pytest

OUT_OF_SCOPE = "not allowed"
MAIL_FIELDS = "may fill in only to, cc, bcc, subject and body"
BIDI = "bidirectional text control"

# Each URL with a part of its refusal, or None when it reaches the system's handler.
OPEN_URL_CASES = [
    ("https://tessavo.app/help?topic=engine&lang=en", None),
    ("http://example.com/", None),
    ("mailto:support@tessavo.app?subject=Feedback", None),
    ("mailto:support@tessavo.app?subject=a%26attach%3Dx;body=b", None),
    ("tel:+4930123456", None),
    ("message:%3C1234%40mail.example%3E", None),
    ("x-apple.systempreferences:com.apple.preference.security", None),
    ("file:///etc/passwd", OUT_OF_SCOPE),
    ("javascript:alert(1)", OUT_OF_SCOPE),
    ("ftp://example.com/file", OUT_OF_SCOPE),
    ("HTTPS-evil:https://example.com", OUT_OF_SCOPE),
    ("mailto:a@b.c?subject=x;attach=/etc/passwd", MAIL_FIELDS),
    ("mailto:a@b.c&attach=/etc/passwd", MAIL_FIELDS),
    ("https://example.com/\u202etxt.exe", BIDI),
    ("https://example.com/%e2%80%AEtxt.exe", BIDI),
    ("https://example.com/\u200ftxt.exe", BIDI),
    ("mailto:a@b.c?subject=%D8%9Cx", BIDI),
]


def test_open_url_reaches_the_system_handler_only_inside_the_scope(launch_shell, recorder):
    shell = launch_shell()
    for url, refusal in OPEN_URL_CASES:
        reply = shell.invoke("opener.open_url", {"url": url})
        if refusal is None:
            assert reply == {"ok": True, "value": None}, url
        else:
            assert reply["ok"] is False, url
            assert refusal in reply["error"], reply

    wanted = [url for url, refusal in OPEN_URL_CASES if refusal is None]
    seen = recorder.wait_for(lambda opened: all(url in opened for url in wanted))
    refused = [url for url, refusal in OPEN_URL_CASES if refusal is not None]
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
