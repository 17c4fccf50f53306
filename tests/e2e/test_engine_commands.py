"""The engine commands in the real window, with the stand-in engine placed in the data
directory's engine/ folder, where the shell's search finds it."""

import json
import os
import signal

from support.harness import place_standin_engine, wait_until


def launch_with_engine(launch_shell, scratch, env=None, **switches):
    place_standin_engine(scratch)
    return launch_shell(env={**(env or {}), **{f"STANDIN_ENGINE_{k.upper()}": str(v) for k, v in switches.items()}})


# The page restarts a dead engine once it is connected; a backend that never answers its
# health check keeps the page from connecting, so only the shell's own reaction shows.
PAGE_NEVER_CONNECTS = {"STANDIN_RULES": json.dumps([{"path": "/health", "status": 503, "body": "starting"}])}


def test_start_engine_replies_with_its_port_while_the_window_stays_responsive(launch_shell, scratch):
    shell = launch_with_engine(launch_shell, scratch, listen_after_ms=1200)
    timing = shell.driver.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const bridge = window.__TESSAVO__;
        const t0 = performance.now();
        const start = bridge.invoke("start_engine", {}).then(
          (value) => ({ ok: true, value, at: performance.now() - t0 }),
          (error) => ({ ok: false, error, at: performance.now() - t0 }));
        // A plain command answered by the main loop while the engine is still starting:
        // its reply comes before the start's, however slow the machine.
        setTimeout(() => {
          const asked = performance.now() - t0;
          bridge.invoke("crash_state", {}).then(async () => {
            const answered = performance.now() - t0;
            done({ start: await start, asked, answered });
          });
        }, 300);
        """, timeout=30)
    assert timing["start"]["ok"], timing
    reply = timing["start"]["value"]
    assert list(reply) == ["host", "port"]
    assert reply["host"] == "127.0.0.1"
    assert isinstance(reply["port"], int) and reply["port"] > 0
    assert timing["answered"] < timing["start"]["at"], timing

    assert shell.invoke("get_engine_info") == {"ok": True, "value": reply}
    runtime = json.loads((scratch.data_dir / "engine-runtime.json").read_text())
    assert list(runtime) == ["host", "port", "models_dir", "pid"]
    assert runtime["port"] == reply["port"]
    spawned = shell.log_events("engine_spawned")
    assert len(spawned) == 1 and spawned[0]["fields"]["port"] == reply["port"]


def test_a_killed_engine_is_reported_to_the_page(launch_shell, scratch):
    shell = launch_with_engine(launch_shell, scratch, env=PAGE_NEVER_CONNECTS)
    shell.driver.execute_script(
        "window.__engineDied = [];"
        "window.__TESSAVO__.listen('engine-died', (code) => window.__engineDied.push(code));")
    started = shell.invoke("start_engine")
    assert started["ok"], started
    runtime_file = scratch.data_dir / "engine-runtime.json"
    pid = json.loads(runtime_file.read_text())["pid"]

    os.kill(pid, signal.SIGKILL)
    codes = wait_until(lambda: shell.driver.execute_script("return window.__engineDied"),
                       timeout=30, what="engine-died in the page")
    assert codes == [-signal.SIGKILL]

    died = shell.log_events("engine_died")
    assert len(died) == 1
    assert died[0]["level"] == "error" and died[0]["fields"] == {"exit_code": -signal.SIGKILL}
    reports = [json.loads(p.read_text()) for p in scratch.crash_reports()]
    assert [r["kind"] for r in reports] == ["engine_died"]
    assert reports[0]["detail"] == {"exit_code": -signal.SIGKILL}
    assert runtime_file.exists()
    assert shell.invoke("get_engine_info") == {"ok": False, "error": "engine not running"}


def test_an_engine_exiting_at_launch_gives_its_code(launch_shell, scratch):
    shell = launch_with_engine(launch_shell, scratch, exit_at_launch=3)
    reply = shell.invoke("start_engine")
    assert reply == {
        "ok": False,
        "error": "the built-in AI engine failed to start: it exited immediately at launch (code 3)",
    }
    failed = shell.log_events("engine_spawn_failed")
    assert len(failed) == 1
    assert "address already in use" in failed[0]["fields"]["stack"]
    assert shell.invoke("get_engine_info") == {"ok": False, "error": "engine not running"}


def test_stop_and_restart(launch_shell, scratch):
    shell = launch_with_engine(launch_shell, scratch)
    first = shell.invoke("start_engine")["value"]
    again = shell.invoke("start_engine")["value"]
    assert again == first
    restarted = shell.invoke("restart_engine")
    assert restarted["ok"], restarted
    assert shell.invoke("get_engine_info")["value"] == restarted["value"]
    assert shell.invoke("stop_engine") == {"ok": True, "value": None}
    assert shell.invoke("stop_engine") == {"ok": True, "value": None}
    assert not (scratch.data_dir / "engine-runtime.json").exists()
    assert shell.invoke("get_engine_info") == {"ok": False, "error": "engine not running"}
