"""The command channel answers the application's own document only, and what a caller can
make the shell hold through it is bounded: long replies held for the page, and call bodies
read and parsed off the main loop up to a bound."""

from __future__ import annotations

import json
import os
import signal
import time
from contextlib import contextmanager
from pathlib import Path

from support.harness import wait_until, web_process
from support.standin import StandinClient

MIB = 1024 * 1024
TOO_LONG = "the call is too long: the shell takes calls of up to 32 MiB"
FOREIGN_CALLER = "calls are not allowed for a page outside the application's own assets"

# Every way a frame could reach the command path: fetch (CORS and no-cors, with the JSON
# type and a guessed key), XHR and a form whose one field spells a valid call when posted
# as plain text. Each would write `line` to the page's fallback log.
FRAME_CALLS = """
const [done] = arguments;
const url = "tessavo://localhost/__tessavo/command";
const call = (line) => JSON.stringify({ cmd: "append_frontend_log", args: { line } });
const settle = (promise) => promise.then((r) => r.text ? r.text() : String(r), (e) => "failed: " + e);
const xhr = () => new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open("POST", url);
  request.onloadend = () => resolve(String(request.status));
  request.send(call("frame-xhr"));
});
const form = () => {
  const form = document.createElement("form");
  form.method = "POST";
  form.enctype = "text/plain";
  form.action = url;
  const field = document.createElement("input");
  field.name = call("frame-form").slice(0, -3) + '", "x": "';
  field.value = '"}}';
  form.appendChild(field);
  document.body.appendChild(form);
  form.submit();
  return "submitted";
};
Promise.all([
  settle(fetch(url, { method: "POST", body: call("frame-fetch") })),
  settle(fetch(url, { method: "POST", mode: "no-cors", body: call("frame-no-cors") })),
  settle(fetch(url, { method: "POST", mode: "no-cors", referrerPolicy: "no-referrer", body: call("frame-no-referrer") })),
  settle(fetch(url, { method: "POST", headers: { "Content-Type": "application/json", "X-Tessavo-Key": "0".repeat(64) },
                      body: call("frame-json") })),
  xhr(),
  form(),
]).then(done);
"""


def fallback_lines(shell) -> list[str]:
    path = Path(shell.log_dir) / "frontend-fallback.jsonl"
    return path.read_text().splitlines() if path.exists() else []


@contextmanager
def inside_sandboxed_frame(driver, sandbox: str):
    """Scripts run in a sandboxed frame of the page (origin "null") until the block ends."""
    driver.execute_script("""
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", arguments[0]);
        frame.id = "foreign-frame";
        document.body.appendChild(frame);""", sandbox)
    try:
        driver.command("POST", "/frame", {"id": 0})
        assert driver.execute_script("return String(window.origin)") == "null"
        yield
    finally:
        driver.command("POST", "/frame/parent", {})
        driver.execute_script("document.getElementById('foreign-frame').remove()")


def test_a_sandboxed_frame_runs_nothing_while_the_page_calls_as_before(module_shell):
    shell = module_shell
    driver = shell.driver
    with inside_sandboxed_frame(driver, "allow-scripts allow-forms"):
        outcomes = driver.execute_async_script(FRAME_CALLS)
    time.sleep(1)  # the form's post, which nothing waits for
    assert not any("frame-" in line for line in fallback_lines(shell)), outcomes
    # A script of the page itself, posting without the bridge, is refused the same way.
    refused = driver.execute_async_script("""
        const [done] = arguments;
        fetch("/__tessavo/command", { method: "POST", headers: { "Content-Type": "application/json" },
              body: JSON.stringify({ cmd: "append_frontend_log", args: { line: "page-script" } }) })
          .then((reply) => reply.json()).then(done);""")
    assert refused == {"ok": False, "error": FOREIGN_CALLER}
    assert shell.invoke("append_frontend_log", {"line": "own-document"}) == {"ok": True, "value": None}
    assert fallback_lines(shell)[-1] == "own-document"


# Bodies the engine builds from a Blob: its reader for them fails inside the shell's process
# (a fault of the engine's), so the body of a caller that is refused must never be read.
BLOB_CALLS = """
const [done] = arguments;
const url = "tessavo://localhost/__tessavo/command";
const call = JSON.stringify({ cmd: "append_frontend_log", args: { line: "blob-call" } });
const settle = (promise) => promise.then((r) => r.status + " " + r.type, (e) => "failed: " + e);
const form = () => {
  const data = new FormData();
  data.append("call", new Blob([call], { type: "application/json" }));
  return data;
};
const json = { "Content-Type": "application/json" };
Promise.all([
  settle(fetch(url, { method: "POST", body: new Blob([call], { type: "application/json" }) })),
  settle(fetch(url, { method: "POST", headers: json, body: new Blob([call]) })),
  settle(fetch(url, { method: "POST", body: form() })),
  settle(fetch(url, { method: "POST", mode: "no-cors", body: new Blob([call]) })),
  settle(fetch(url, { method: "POST", mode: "no-cors", body: form() })),
]).then(done);
"""


def test_blob_bodies_of_refused_callers_leave_the_shell_answering(module_shell):
    shell = module_shell
    driver = shell.driver
    top = driver.execute_async_script(BLOB_CALLS)
    assert top[:3] == ["403 basic"] * 3, top
    with inside_sandboxed_frame(driver, "allow-scripts"):
        framed = driver.execute_async_script(BLOB_CALLS)
    assert shell.alive(), (top, framed)
    assert shell.invoke("crash_state")["ok"]
    assert not any("blob-call" in line for line in fallback_lines(shell))


def test_a_page_script_cannot_read_the_key_through_object_prototype(module_shell):
    # Getters on Object.prototype for every member fetch might look up on its options or
    # headers, recording the members of each object they are asked on.
    seen = module_shell.driver.execute_async_script("""
        const [done] = arguments;
        const seen = [];
        const names = ["body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive",
                       "method", "mode", "priority", "redirect", "referrer", "referrerPolicy",
                       "signal", "window", "targetAddressSpace", Symbol.iterator];
        const spy = (name) => ({
          configurable: true,
          get() { seen.push(Object.getOwnPropertyNames(this).join(",")); return undefined; },
        });
        for (const name of names) Object.defineProperty(Object.prototype, name, spy(name));
        window.__TESSAVO__.invoke("crash_state").then(
          (reply) => reply, (error) => "failed: " + error).then((reply) => {
            for (const name of names) delete Object.prototype[name];
            done({ seen, reply });
          });""")
    assert seen["reply"]["crashed"] is False, seen
    assert not any("X-Tessavo-Key" in members or "headers" in members for members in seen["seen"]), seen


def test_the_policy_forbids_frames(module_shell):
    driver = module_shell.driver
    loaded = driver.execute_async_script("""
        const [done] = arguments;
        const frame = document.createElement("iframe");
        frame.src = "/index.html";
        frame.onload = () => done(frame.contentDocument ? frame.contentDocument.URL : "no document");
        setTimeout(() => done("nothing loaded"), 2000);
        document.body.appendChild(frame);""")
    driver.execute_script("document.querySelectorAll('iframe').forEach((frame) => frame.remove())")
    assert loaded != "tessavo://localhost/index.html"


# A call whose body is `size` bytes of argument text, while no-op calls go one after the
# other: its outcome and the no-op waits in milliseconds. With `raw` the body is posted to
# the command path by a script of the page, past the bridge and its own check of the size.
LONG_BODY = """
const [size, raw, done] = arguments;
const bridge = window.__TESSAVO__;
const line = "x".repeat(size);
const text = raw ? JSON.stringify({ cmd: "append_frontend_log", args: { line } }) : null;
let outcome = null;
const waits = [];
const long = (raw
  ? fetch("/__tessavo/command", { method: "POST", headers: { "Content-Type": "application/json" },
          body: text })
      .then((reply) => reply.json()).then((reply) => { if (!reply.ok) throw reply.error; })
  : bridge.invoke("append_frontend_log", { line })).then(
  () => { outcome = "ok"; }, (error) => { outcome = String(error); });
(async () => {
  while (outcome === null) {
    const sent = performance.now();
    await bridge.invoke("crash_state");
    waits.push(performance.now() - sent);
  }
  await long;
  done({ outcome, waits });
})();
"""


def test_a_body_past_the_bound_is_refused_and_others_are_read_off_the_main_loop(module_shell):
    driver = module_shell.driver
    # A script of the page posting past the bridge has no key: refused unread.
    for size, raw, outcome in [(100 * MIB, False, TOO_LONG), (100 * MIB, True, FOREIGN_CALLER),
                               (24 * MIB, False, "ok")]:
        ended = driver.execute_async_script(LONG_BODY, size, raw, timeout=120)
        assert ended["outcome"] == outcome, (size, raw)
        # Before, the shell's main loop read and parsed such bodies itself and the calls
        # after them waited for seconds. The first no-op waits behind the long call in the
        # page and the engine, which serialise and copy its body before the shell sees it;
        # the figure to hold (50 ms) is bench/request's.
        assert max(ended["waits"][1:], default=0) < 1000, (size, raw, ended["waits"])
    assert module_shell.invoke("crash_state")["ok"]


def rss_mib(pid: int) -> tuple[float, float]:
    """The process's resident memory and its peak since the last reset, in MiB."""
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(pid: int, timeout: float) -> None:
    """Until the process has spent under a tenth of a core for a whole second."""
    end = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < end:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.1:
            return
        last = now
    raise AssertionError(f"process {pid} still busy after {timeout} s")


def connections_to(pid: int, port: int) -> int:
    """How many of the process's TCP sockets are connected to `port` on the loopback."""
    sockets = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    count = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[2].split(":")[1], 16) == port and fields[9] in sockets:
            count += 1
    return count


def test_long_replies_nobody_fetches_are_bounded_and_the_page_answers(ready_shell):
    shell = ready_shell
    body = json.dumps("y" * (16 * MIB - 64))
    standin = StandinClient(shell.data_dir)
    standin.add_rule(
        {"path": "/bench/unfetched", "status": 200, "body": body, "content_type": "application/json",
         "delay_ms": 2000, "times": 40})
    page = web_process(shell.pid)
    before, _ = rss_mib(shell.pid)
    Path(f"/proc/{shell.pid}/clear_refs").write_text("5")  # the peak starts again from here
    sent = time.monotonic()
    shell.driver.execute_script("""
        window.__unfetched = [];
        for (let i = 0; i < 40; i++)
          window.__TESSAVO__.invoke("backend_request", { method: "GET", path: "/bench/unfetched" }).then(
            (reply) => window.__unfetched.push(reply.body.length),
            (error) => window.__unfetched.push(String(error)));""")
    # Once the calls have left, the page stops before their replies come, so the shell holds
    # every one it can.
    wait_until(lambda: standin.requested().count("GET /bench/unfetched") == 40, timeout=30,
               what="the forty calls at the backend")
    os.kill(page, signal.SIGSTOP)
    try:
        # Every reply has been read once the shell holds no connection to the backend; the
        # last ones are then handed on within moments.
        wait_until(lambda: connections_to(shell.pid, shell.backend_info["port"]) == 0,
                   timeout=180, interval=0.5, what="every reply read")
        wait_idle(shell.pid, timeout=60)
        now, peak = rss_mib(shell.pid)
    finally:
        os.kill(page, signal.SIGCONT)
    print(f"shell RSS {before:.0f} MiB before, {now:.0f} MiB with the replies held, "
          f"peak {peak:.0f} MiB")
    assert peak - before < 400
    assert shell.invoke("crash_state")["ok"]
    settled = shell.driver.execute_async_script("""
        const [done] = arguments;
        const look = () => window.__unfetched.length === 40 ? done(window.__unfetched) : setTimeout(look, 100);
        look();""", timeout=120)
    fetched_after = time.monotonic() - sent
    # The oldest went when newer ones did not fit beside them; the rest arrive whole.
    assert all(item == len(body) or item == "the shell dropped a long reply" for item in settled), \
        {str(item)[:60] for item in settled}
    # A reply is also dropped 60 s after it was made, which the page cannot tell from a drop
    # for room: a machine busy enough to fetch them only after that meets such drops too.
    if fetched_after < 60:
        assert settled.count(len(body)) >= 10, fetched_after
