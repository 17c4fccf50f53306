"""The backend commands through the page bridge, against the stand-in backend."""

from __future__ import annotations

import json
import time

import pytest

from support.harness import wait_until
from support.standin import StandinClient


def backend_request(shell, method: str, path: str, body: str | None = None, **extra) -> dict:
    args = {"method": method, "path": path, **extra}
    if body is not None:
        args["body"] = body
    return shell.invoke("backend_request", args)


def journal(shell) -> list[dict]:
    reply = backend_request(shell, "GET", "/__standin/journal")
    assert reply["ok"], reply
    return json.loads(reply["value"]["body"])["requests"]


def test_get_backend_info_replies_with_address_and_token_in_order(ready_shell):
    info = ready_shell.backend_info
    assert list(info) == ["host", "port", "token", "pid"]
    assert info["host"] == "127.0.0.1"
    assert isinstance(info["port"], int) and info["port"] > 0
    assert info["token"]


@pytest.mark.parametrize(
    "method, path, body, status, check_body",
    [
        ("GET", "/health", None, 200, lambda b: json.loads(b)["ok"] is True),
        ("GET", "/no/such/path", None, 404, lambda b: json.loads(b) == {"detail": "Not Found"}),
        ("DELETE", "/health", None, 405, lambda b: "detail" in json.loads(b)),
        ("PUT", "/config/general", "{not json", 400, lambda b: "detail" in json.loads(b)),
    ],
)
def test_every_status_is_a_successful_reply(ready_shell, method, path, body, status, check_body):
    reply = backend_request(ready_shell, method, path, body)
    assert reply["ok"], reply
    assert list(reply["value"]) == ["status", "body"]
    assert reply["value"]["status"] == status
    assert check_body(reply["value"]["body"])


@pytest.mark.parametrize(
    "body, expected_body, expected_length",
    [
        (None, "", "0"),
        ('"é"', '"é"', "4"),
        ('{"text":"a\\nb"}', '{"text":"a\\nb"}', "15"),
    ],
)
def test_request_reaches_the_backend_with_token_and_exact_length(ready_shell, body, expected_body,
                                                                 expected_length):
    reply = backend_request(ready_shell, "POST", "/probe/body", body)
    assert reply["ok"] and reply["value"]["status"] == 404, reply
    seen = [r for r in journal(ready_shell) if r["path"] == "/probe/body"][-1]
    headers = {k.lower(): v for k, v in seen["headers"].items()}
    assert seen["method"] == "POST"
    assert seen["body"] == expected_body
    assert headers["content-length"] == expected_length
    assert headers["authorization"] == "Bearer " + ready_shell.backend_info["token"]
    assert headers["connection"] == "close"


@pytest.mark.parametrize(
    "method, path",
    [
        ("GET", "/health HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /probe/smuggled"),
        ("GET", "http://127.0.0.1/health"),
        ("GET /probe/smuggled", "/health"),
    ],
)
def test_request_that_could_rewrite_the_http_text_is_refused(ready_shell, method, path):
    reply = backend_request(ready_shell, method, path)
    assert not reply["ok"]
    assert reply["error"].startswith("bad request: ")
    assert not [r for r in journal(ready_shell) if "smuggled" in r["path"] or "X-Injected" in r["headers"]]


@pytest.mark.parametrize(
    "args, error",
    [
        ({"method": "GET"}, "invalid args `path` for command `backend_request`: "
                            "command backend_request missing required key path"),
        ({"method": "POST", "path": "/x", "body": {"a": 1}},
         "invalid args `body` for command `backend_request`: invalid type: map, expected a string"),
    ],
)
def test_bad_arguments_are_refused_with_the_argument_error(ready_shell, args, error):
    assert ready_shell.invoke("backend_request", args) == {"ok": False, "error": error}


def test_unknown_command_is_not_found(shell):
    assert shell.invoke("no_such_command") == {"ok": False, "error": "Command no_such_command not found"}


def test_hundred_concurrent_requests_all_answer_while_the_page_keeps_ticking(ready_shell):
    # Each request waits a while in the backend: a main loop that blocked on any of them
    # would stop the page's timer for at least that long. The wait is long enough that no
    # pause a busy machine makes comes near it.
    delay_ms = 3000
    rule = backend_request(ready_shell, "POST", "/__standin/rules",
                           json.dumps({"path": "/health", "delay_ms": delay_ms}))
    assert rule["ok"] and rule["value"]["status"] == 200, rule

    outcome = ready_shell.driver.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const ticks = [];
        const timer = setInterval(() => ticks.push(performance.now()), 25);
        const started = performance.now();
        const calls = Array.from({ length: 100 }, () =>
          window.__TESSAVO__.invoke("backend_request", { method: "GET", path: "/health" })
            .then((v) => ({ ok: true, status: v.status }), (e) => ({ ok: false, error: String(e) })));
        Promise.all(calls).then((results) => {
          clearInterval(timer);
          const ended = performance.now();
          const inFlight = ticks.filter((t) => t >= started && t <= ended);
          let gap = 0;
          for (let i = 1; i < inFlight.length; i++) gap = Math.max(gap, inFlight[i] - inFlight[i - 1]);
          done({ results, ticks: inFlight.length, maxGap: gap, elapsed: ended - started });
        });
        """, timeout=120)

    failures = [r for r in outcome["results"] if not (r["ok"] and r["status"] == 200)]
    assert not failures, failures[:5]
    assert outcome["elapsed"] >= delay_ms
    assert outcome["ticks"] >= 10, outcome
    assert outcome["maxGap"] < delay_ms, outcome


def test_a_large_reply_reaches_the_page_whole_while_other_calls_go_on(ready_shell):
    # About 4 MB of text with characters of two, three and four bytes at every offset, so
    # that the reply's parts are cut next to, and never inside, each of them.
    unit, repeat = "a\u00e9\u20ac\U0001F600 ", 300_000
    StandinClient(ready_shell.data_dir).add_rule(
        {"path": "/large", "status": 200, "body": {"text": unit * repeat}, "times": 1})

    outcome = ready_shell.driver.execute_async_script(
        """
        const [unit, repeat, done] = arguments;
        const bridge = window.__TESSAVO__;
        let large = null, answered = 0;
        bridge.invoke("backend_request", { method: "GET", path: "/large" }).then(
          (reply) => { large = reply; }, (error) => { large = { error: String(error) }; });
        (async () => {
          while (large === null) {
            await bridge.invoke("crash_state");
            if (large === null) answered++;
          }
          if (large.error) return done({ error: large.error });
          done({ status: large.status, whole: JSON.parse(large.body).text === unit.repeat(repeat),
                 answered });
        })();
        """, unit, repeat, timeout=120)

    assert outcome.get("status") == 200, outcome
    assert outcome["whole"]
    assert outcome["answered"] > 0, "no other call was answered while the reply was under way"


def test_two_restarts_in_a_row_both_reply_the_second_after_the_first(ready_shell):
    first_pid = ready_shell.backend_info["pid"]
    outcome = ready_shell.driver.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const finished = [];
        const restart = (name) => window.__TESSAVO__.invoke("restart_backend", {})
          .then((v) => finished.push({ name, ok: true, value: v === undefined ? null : v }),
                (e) => finished.push({ name, ok: false, error: String(e) }));
        const first = restart("first");
        const second = new Promise((r) => setTimeout(r, 200)).then(() => restart("second"));
        Promise.all([first, second]).then(() => done(finished));
        """, timeout=150)
    assert outcome == [{"name": "first", "ok": True, "value": None},
                       {"name": "second", "ok": True, "value": None}]

    events = [e for e in ready_shell.log_events()
              if e["event"] in ("sidecar_restart_manual", "backend_ready")
              and (e["event"] == "sidecar_restart_manual" or e.get("fields", {}).get("manual_restart"))]
    # Serialised: each restart finished before the next began.
    assert [e["event"] for e in events] == ["sidecar_restart_manual", "backend_ready"] * 2

    info = ready_shell.invoke("get_backend_info")
    assert info["ok"] and info["value"]["pid"] != first_pid
    assert backend_request(ready_shell, "GET", "/health")["value"]["status"] == 200


# Posted by a script of the page rather than its bridge, so without the run's key: whatever
# the body holds (nothing, a malformed call, a call, a long reply's part), the caller is
# refused by its headers alone and learns nothing of what its body would have done.
@pytest.mark.parametrize(
    "body",
    ["not json", '["crash_state"]', '{"args": {}}', '{"cmd": 7}', '{"cmd": "no_such_command"}',
     '{"cmd": "crash_state"}', '{"part": "0123456789abcdef"}'],
)
def test_a_call_posted_past_the_bridge_gets_one_refusal_whatever_its_body(ready_shell, body):
    reply = ready_shell.driver.execute_async_script(
        """
        const [body, done] = arguments;
        fetch("/__tessavo/command", { method: "POST", headers: { "Content-Type": "application/json" }, body }).then(
          (response) => response.text().then((text) => done({ status: response.status, text })),
          (failure) => done({ failure: String(failure) }));
        """, body)
    refusal = "calls are not allowed for a page outside the application's own assets"
    assert reply == {"status": 403, "text": json.dumps({"ok": False, "error": refusal}, separators=(",", ":"))}


def test_the_command_path_takes_posts_only(ready_shell):
    # Any other method is an ordinary asset request (the application's page, as for every
    # path it does not know).
    outcome = ready_shell.driver.execute_async_script(
        """
        const done = arguments[0];
        fetch("/__tessavo/command").then(
          (response) => done({ status: response.status, type: response.headers.get("Content-Type") }),
          (failure) => done({ failure: String(failure) }));
        """)
    assert outcome == {"status": 200, "type": "text/html"}


def test_calls_left_unanswered_by_a_reload_are_answered_into_nothing(ready_shell):
    # Slow replies that come after the page that asked has gone: the shell answers them to
    # a request the engine has already dropped, and goes on serving the new page.
    StandinClient(ready_shell.data_dir).add_rule({"path": "/health", "delay_ms": 1500, "times": 8})
    ready_shell.driver.execute_script(
        "window.__beforeReload = true;"
        "for (let i = 0; i < 8; i++) window.__TESSAVO__.invoke('backend_request', {method: 'GET', path: '/health'});"
        "setTimeout(() => location.reload(), 200);")
    wait_until(lambda: ready_shell.driver.execute_script(
        "return !window.__beforeReload && document.readyState === 'complete' && !!window.__TESSAVO__"),
        timeout=20, what="the reloaded page")
    time.sleep(2)  # the slow replies come in meanwhile
    assert ready_shell.alive()
    reply = backend_request(ready_shell, "GET", "/health")
    assert reply["ok"] and reply["value"]["status"] == 200, reply
