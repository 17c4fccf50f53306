"""The main window, its embedded page, the content-security policy and the command
channel, in the real shell."""

from __future__ import annotations

import http.server
import threading

import pytest

from support.harness import wait_until


@pytest.mark.parametrize(
    "asked, expected",
    [
        ((500, 300), (820, 520)),    # both below the minimum
        ((600, 700), (820, 700)),    # width below the minimum
        ((1000, 400), (1000, 520)),  # height below the minimum
        ((900, 600), (900, 600)),    # above it: taken as asked
    ],
)
def test_window_opens_at_its_size_and_keeps_its_minimum(shell, asked, expected):
    rect = shell.driver.window_rect()
    assert (rect["width"], rect["height"]) == (1100, 720)

    shell.driver.set_window_rect(width=asked[0], height=asked[1])
    wait_until(lambda: (shell.driver.window_rect()["width"], shell.driver.window_rect()["height"]) == expected,
               timeout=5, what=f"the window at {expected}")


def test_inline_script_is_refused_while_inline_style_applies(shell):
    outcome = shell.driver.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
        const script = document.createElement("script");
        script.textContent = "window.__inlineScriptRan = true;";
        document.body.appendChild(script);
        const styled = document.createElement("div");
        styled.setAttribute("style", "width: 123px; height: 7px");
        document.body.appendChild(styled);
        const sheet = document.createElement("style");
        sheet.textContent = "#inline-sheet-probe { width: 77px; height: 5px; display: block; }";
        document.head.appendChild(sheet);
        const probe = document.createElement("div");
        probe.id = "inline-sheet-probe";
        document.body.appendChild(probe);
        setTimeout(() => done({
          ran: window.__inlineScriptRan === true,
          attributeWidth: styled.getBoundingClientRect().width,
          sheetWidth: probe.getBoundingClientRect().width,
          violations,
        }), 300);
        """)
    assert outcome["ran"] is False
    assert any(v.startswith("script-src") for v in outcome["violations"])
    assert outcome["attributeWidth"] == 123
    assert outcome["sheetWidth"] == 77


class _RecordingHandler(http.server.BaseHTTPRequestHandler):
    seen: list[str] = []

    def do_GET(self):  # noqa: N802 (http.server's naming)
        _RecordingHandler.seen.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b'{"ok": true}')

    def log_message(self, *args):
        pass


@pytest.fixture
def loopback_server():
    _RecordingHandler.seen = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RecordingHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_page_cannot_fetch_a_loopback_address_but_invoke_works(shell, loopback_server):
    url = f"http://127.0.0.1:{loopback_server.server_address[1]}/health"
    fetched = shell.driver.execute_async_script(
        """
        const [url, done] = arguments;
        fetch(url).then((r) => done("fetched " + r.status), (e) => done("refused: " + e));
        """, url)
    assert fetched.startswith("refused"), fetched
    assert _RecordingHandler.seen == []

    reply = shell.invoke("crash_state", {})
    assert reply["ok"] is True, reply
    assert set(reply["value"]) >= {"crashed", "reports", "last_kind"}


@pytest.mark.parametrize("path", ["/no/such/page", "/assets/missing.js", "/settings", "/"])
def test_a_path_without_asset_is_answered_with_the_page(shell, path):
    reply = shell.driver.execute_async_script(
        """
        const [path, done] = arguments;
        fetch(path).then(async (r) => done({
          type: r.headers.get("content-type"),
          policy: r.headers.get("content-security-policy"),
          body: await r.text(),
        }), (e) => done({ error: String(e) }));
        """, path)
    assert "error" not in reply, reply
    assert reply["type"].startswith("text/html")
    assert '<div id="app"></div>' in reply["body"]
    assert "script-src 'self' 'sha256-" in reply["policy"]


def test_navigating_to_an_unknown_path_shows_the_app(shell):
    shell.driver.navigate("tessavo://localhost/somewhere/else")
    shell.wait_page_ready()
    assert shell.driver.title() == "Tessavo"
    wait_until(lambda: shell.driver.execute_script("return document.querySelector('#app').children.length > 0"),
               timeout=10, what="the interface mounted into #app")


@pytest.mark.parametrize(
    "command, args",
    [("nope", {}), ("crash_state ", {}), ("CRASH_STATE", {}), ("", {})],
)
def test_unknown_command_is_rejected_with_its_name(shell, command, args):
    reply = shell.invoke(command, args)
    assert reply == {"ok": False, "error": f"Command {command} not found"}


def test_listen_returns_an_unlisten_function(shell):
    # Events reach the page through the bridge's dispatcher; a listener removed with its
    # unlisten function hears nothing more.
    heard = shell.driver.execute_script(
        """
        const heard = [];
        const bridge = window.__TESSAVO__;
        const unlisten = bridge.listen("probe-event", (payload) => heard.push(payload));
        bridge.__dispatch("probe-event", { n: 1 });
        unlisten();
        bridge.__dispatch("probe-event", { n: 2 });
        return [typeof unlisten, heard];
        """)
    assert heard == ["function", [{"n": 1}]]


def test_shell_without_display_exits_with_a_clear_message(run_shell, scratch):
    plain = run_shell(env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
    assert plain.wait(30) == 1
    message = plain.stderr().strip()
    assert "DISPLAY" in message and "WAYLAND_DISPLAY" in message and "\n" not in message, message
    # Not a crash: no report, no log line, no session lock for the next start to find.
    assert not scratch.log_dir.exists()


def test_replies_keep_the_member_order_of_the_record(shell):
    # crash_state answers {crashed, reports, last_kind}: not alphabetical, so a reply
    # rebuilt with sorted members would show.
    keys = shell.driver.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        window.__TESSAVO__.invoke("crash_state", {}).then((v) => done(Object.keys(v)), (e) => done(String(e)));
        """)
    assert keys == ["crashed", "reports", "last_kind"]
