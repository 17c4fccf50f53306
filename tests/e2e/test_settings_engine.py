"""Settings, the built-in engine and the first-run wizard in the real window, against the
stand-in backend and the stand-in engine that the shell starts: a first run walks the
wizard to done, a killed engine is restarted, the provider page switches provider and
tests it, a change on settings that cannot be read is written only once they are, and a saved key stays out of every log
and the diagnostics bundle. One shell serves the module's tests, in order."""

from __future__ import annotations

import json
import os
import signal
import zipfile
from pathlib import Path

import pytest

from conftest import _keep_evidence
from support.frame import page_text, wait_connection
from support.harness import DbusSession, ScratchHome, place_standin_engine, shell_environment, start_shell, wait_until
from support.standin import StandinClient

SECRET_KEY = "sk-e2e-Zq8VrT51-never-logged"
FIRST_RUN_ENV = {
    # A fresh installation: the set-up was never completed.
    "STANDIN_RULES": json.dumps([{"method": "GET", "path": "/config/onboarding", "status": 200,
                                  "body": {"completed": False}, "times": 1}]),
    "STANDIN_ENGINE_INSTALL_SECONDS": "1.5",
    "STANDIN_ENGINE_PULL_MS": "1500",
    "STANDIN_SPEECH_DOWNLOAD_SECONDS": "1.5",
}


@pytest.fixture(scope="module")
def app(request, binary, xvfb, tmp_path_factory):
    """One shell on a fresh installation with the stand-in engine where the shell finds it."""
    folder = tmp_path_factory.mktemp("settings_engine")
    bus = DbusSession()
    scratch = ScratchHome(folder / "user")
    place_standin_engine(scratch)
    failed_before = request.session.testsfailed
    session = None
    try:
        session = start_shell(binary, shell_environment(xvfb.display, bus.address, scratch, FIRST_RUN_ENV), scratch,
                              xvfb.display, folder / "webdriver.log")
        session.wait_page_ready()
        wait_connection(session, "connected", timeout=40)
        session.standin = StandinClient(session.data_dir)
        yield session
    finally:
        if session is not None:
            if request.session.testsfailed > failed_before:
                _keep_evidence(xvfb, scratch, folder)
            session.close()
        bus.stop()


def js(session, script: str, *args):
    return session.driver.execute_script(script, *args)


def click_button(session, name: str, within: str = "body") -> None:
    """Clicks the enabled button whose accessible name or text is `name`."""
    css = f"{within} button:not([disabled])"
    index = wait_until(lambda: js(session, """
      const i = [...document.querySelectorAll(arguments[0])]
        .findIndex((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[1]);
      return i < 0 ? null : i + 1;""", css, name), timeout=10, what=f"the button {name!r}")
    session.driver.click(session.driver.find_all(css)[index - 1])


def type_into(session, css: str, text: str) -> None:
    element = session.driver.find(css)
    session.driver.command("POST", f"/element/{element}/clear", {})
    session.driver.command("POST", f"/element/{element}/value", {"text": text})


def choose(session, css: str, value: str) -> None:
    """Chooses an option of a native select as the user would, ending in its change event."""
    js(session, "const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                "s.dispatchEvent(new Event('change', { bubbles: true }));", css, value)


def wizard_step(session) -> str | None:
    return js(session, "return document.querySelector('[data-testid=onboarding-wizard]')?.dataset.step ?? null;")


def resize(session, width: int, height: int) -> None:
    session.driver.set_window_rect(width=width, height=height)
    wait_until(lambda: js(session, "return [innerWidth, innerHeight];") == [width, height], timeout=10,
               what="the window's size")


def engine_runtime(session) -> dict | None:
    path = Path(session.data_dir) / "engine-runtime.json"
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def stored_llm(session) -> dict:
    return session.standin.call("GET", "/config/llm")


def test_first_run_walks_the_wizard_to_done(app):
    wait_until(lambda: wizard_step(app) == "welcome", timeout=20, what="the wizard's welcome")
    app.axe_check(what="the wizard's welcome")
    js(app, """
      window.__wizardSteps = [];
      const note = () => {
        const step = document.querySelector('[data-testid=onboarding-wizard]')?.dataset.step;
        if (step && window.__wizardSteps.at(-1) !== step) window.__wizardSteps.push(step);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, childList: true });
      note();
    """)
    click_button(app, "Set up local AI")
    wait_until(lambda: wizard_step(app) == "model", timeout=10, what="the model step")
    recommended = wait_until(lambda: js(app, "return document.querySelector('[aria-label=\"Model tag\"]').value;"),
                             timeout=10, what="the recommended model")
    assert recommended in ("llama3.2:1b", "llama3.2:3b", "llama3.1:8b")
    app.axe_check(what="the wizard's model step")
    # Every control of the step is within the window at its minimum size.
    resize(app, 820, 520)
    assert js(app, "const r = document.querySelector('[data-testid=onboarding-wizard]').getBoundingClientRect();"
                   "return r.top >= 0 && r.bottom <= innerHeight;")
    resize(app, 1100, 720)
    choose(app, "#wizard-model", "qwen2.5:0.5b")
    click_button(app, "Download & set up")
    wait_until(lambda: wizard_step(app) in ("done", "error"), timeout=90, what="the set-up to end")
    steps = js(app, "return window.__wizardSteps;")
    assert wizard_step(app) == "done", (steps, page_text(app, "[data-testid=onboarding-wizard]"))
    assert steps[steps.index("model"):] == ["model", "install", "download", "verify", "done"], steps
    assert "qwen2.5:0.5b is installed and responding" in page_text(app, "[data-testid=onboarding-wizard]")
    app.axe_check(what="the wizard's done step")

    # The engine the shell started runs, and the settings use its new model.
    assert engine_runtime(app) is not None and app.invoke("get_engine_info")["ok"]
    llm = stored_llm(app)
    assert (llm["provider"], llm["managed_local"], llm["model"]) == ("ollama", True, "qwen2.5:0.5b")

    click_button(app, "Load now")
    wait_until(lambda: wizard_step(app) is None, timeout=30, what="the wizard to close")
    requests = [(r["method"], r["path"]) for r in app.standin.journal()]
    assert ("POST", "/models/download") in requests and ("POST", "/config/onboarding/complete") in requests
    assert app.standin.call("GET", "/config/onboarding") == {"completed": True}
    # Transcripts are kept on this installation, so no save notice follows.
    assert page_text(app, "[role=dialog]") is None


def test_killing_the_engine_shows_the_banner_and_the_store_restarts_it(app):
    before = wait_until(lambda: engine_runtime(app), timeout=10, what="the engine's runtime record")
    js(app, """
      window.__bannerSeen = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=engine-died-banner]')) window.__bannerSeen = true;
      }).observe(document.body, { subtree: true, childList: true });
    """)
    os.kill(before["pid"], signal.SIGKILL)
    wait_until(lambda: js(app, "return window.__bannerSeen;"), timeout=20, what="the engine-died banner")
    after = wait_until(lambda: (lambda r: r if r and r["pid"] != before["pid"] else None)(engine_runtime(app)),
                       timeout=30, what="a restarted engine")
    assert app.invoke("get_engine_info")["value"]["port"] == after["port"]
    wait_until(lambda: page_text(app, "[data-testid=engine-died-banner]") is None, timeout=10,
               what="the banner to go once the engine runs again")
    assert app.wait_for_log_event("engine_died")
    # The downloaded model survived the restart.
    assert "qwen2.5:0.5b" in app.standin.call("GET", "/engine/status")["models"]


def test_a_failed_restart_keeps_the_banner_until_restart_works(app, tmp_path):
    engine = Path(app.data_dir) / "engine" / "ollama"
    aside = tmp_path / "ollama"
    before = wait_until(lambda: engine_runtime(app), timeout=10, what="the engine's runtime record")
    engine.rename(aside)
    try:
        os.kill(before["pid"], signal.SIGKILL)
        banner = wait_until(lambda: page_text(app, "[data-testid=engine-died-banner]"), timeout=20,
                            what="the engine-died banner")
        assert banner.startswith("Local AI stopped.")
        # The automatic restart found no engine to start: the banner stays up.
        wait_until(lambda: app.log_events("engine_spawn_failed"), timeout=20, what="the failed restart")
        wait_until(lambda: "Restarting…" not in page_text(app, "[data-testid=engine-died-banner]"), timeout=20,
                   what="the restart to end")
        assert page_text(app, "[data-testid=engine-died-banner]") is not None
        app.axe_check(what="the engine-died banner")
    finally:
        aside.rename(engine)
    click_button(app, "Restart", within="[data-testid=engine-died-banner]")
    wait_until(lambda: page_text(app, "[data-testid=engine-died-banner]") is None, timeout=30,
               what="the banner to go")
    assert app.invoke("get_engine_info")["ok"]


def open_settings(session) -> None:
    session.driver.click(session.driver.find("header nav button[title=Settings]"))
    wait_until(lambda: page_text(session, "[data-testid=ai-provider-page] h3") == "AI Provider", timeout=10,
               what="the AI Provider page")


def test_switch_provider_save_a_key_and_test_the_configuration(app):
    open_settings(app)
    wait_until(lambda: page_text(app, "[data-testid=engine-box]"), timeout=10, what="the engine box")
    assert "qwen2.5:0.5b" in page_text(app, "[aria-label='Installed models']")
    app.axe_check(what="the AI Provider page with the built-in engine")

    choose(app, "#llm-provider", "openai")
    wait_until(lambda: js(app, "return !!document.querySelector('#llm-api-key');"), timeout=10, what="the key field")
    assert js(app, "return document.querySelector('#llm-key-env').value;") == "OPENAI_API_KEY"
    wait_until(lambda: any(r["method"] == "PUT" and r["path"] == "/config/llm" and
                           json.loads(r["body"])["provider"] == "openai" for r in app.standin.journal()),
               timeout=10, what="the provider's save")
    # The journal has a request as it arrives, before the backend has stored it.
    wait_until(lambda: (lambda llm: (llm["provider"], llm["model"], llm["api_key_env"], llm["managed_local"]))(
        stored_llm(app)) == ("openai", "gpt-4o-mini", "OPENAI_API_KEY", False), timeout=10, what="the provider stored")
    wait_until(lambda: page_text(app, "[data-testid=settings-save-status]") == "Saved ✓", timeout=10,
               what="the save status")

    click_button(app, "Test connection")
    wait_until(lambda: (page_text(app, "[data-testid=llm-test-result]") or "").startswith("Failed: "),
               timeout=10, what="the failed test")

    # A key save that fails on the way (and a log upload that fails, so the page's log
    # falls back to the shell's file) shows its failure; the key is still never written.
    app.standin.add_rule({"path": "/config/llm/key", "drop": True, "times": 1})
    app.standin.add_rule({"path": "/diagnostics/log", "status": 500, "body": "down"})
    type_into(app, "#llm-api-key", SECRET_KEY)
    assert js(app, "return document.querySelector('#llm-api-key').type;") == "password"
    click_button(app, "Save key")
    wait_until(lambda: "Save failed: " in (page_text(app, "[data-testid=ai-provider-page]") or ""), timeout=70,
               what="the failed key save")
    click_button(app, "Save key")
    wait_until(lambda: "Stored in your keychain ✓" in (page_text(app, "[data-testid=ai-provider-page]") or ""),
               timeout=10, what="the stored key")
    assert js(app, "return document.querySelector('#llm-api-key').value;") == ""
    wait_until(lambda: "gpt-4o" in js(app, "return [...document.querySelectorAll('#llm-model option')]"
                                           ".map((o) => o.value).join(' ');"), timeout=10, what="the model list")
    click_button(app, "Test connection")
    wait_until(lambda: (page_text(app, "[data-testid=llm-test-result]") or "").startswith(
        "OK — gpt-4o-mini (0.6s): "), timeout=10, what="the passing test")
    app.axe_check(what="the AI Provider page with a cloud provider")
    # Let the page's log reach its fallback file, the failed key save's line included, before
    # the next test reads it (the page sends its log in batches).
    fallback = Path(app.log_dir) / "frontend-fallback.jsonl"
    wait_until(lambda: fallback.exists() and "backend_call_failed" in fallback.read_text(), timeout=15,
               what="the failed key save in the page log's fallback file")
    app.standin.clear_rules()


def test_the_key_stays_out_of_the_logs_and_the_bundle(app):
    fallback = Path(app.log_dir) / "frontend-fallback.jsonl"
    assert "backend_call_failed" in fallback.read_text()
    for name in ("rust-shell.jsonl", "frontend-fallback.jsonl", "backend.log"):
        path = Path(app.log_dir) / name
        assert SECRET_KEY not in path.read_text(errors="replace"), name
    downloads = Path(app.env["HOME"]) / "Downloads"
    downloads.mkdir(exist_ok=True)
    reply = app.invoke("export_diagnostics_bundle")
    assert reply["ok"], reply
    with zipfile.ZipFile(reply["value"]) as bundle:
        for entry in bundle.namelist():
            assert SECRET_KEY.encode() not in bundle.read(entry), entry


def test_a_change_on_settings_that_cannot_be_read_is_saved_only_once_they_are(launch_shell):
    # Every read of the language-model settings fails from the start, and keeps failing.
    session = launch_shell({"STANDIN_RULES": json.dumps([{"method": "GET", "path": "/config/llm", "status": 500,
                                                          "body": "database is locked"}])})
    wait_connection(session, "connected", timeout=40)
    standin = StandinClient(session.data_dir)
    # The start-up reads (the settings and the engine's auto-start) have failed. The backend
    # holds a context window other than the page's default.
    wait_until(lambda: sum(r["method"] == "GET" and r["path"] == "/config/llm" for r in standin.journal()) >= 2,
               timeout=20, what="the start-up reads")
    standin.call("PUT", "/config/llm", {"engine_context_length": 4096})
    since = standin.last_seq()
    open_settings(session)
    wait_until(lambda: "Couldn't read these settings" in (page_text(session, "[data-testid=ai-provider-page]") or ""),
               timeout=10, what="the note that the settings could not be read")
    # The page shows the defaults it could not replace; the user changes the provider. The save
    # reads the settings again first, which fails again: nothing is written, and the header says so.
    choose(session, "#llm-provider", "openai")
    status = lambda: " ".join((page_text(session, "[data-testid=settings-save-status]") or "").split())
    wait_until(lambda: status() == "Save failed — AI Provider not saved: couldn't read it from the backend "
               "(500 database is locked)", timeout=10, what="the save to say that the change is not saved")
    assert not any(r["method"] == "PUT" and r["path"] == "/config/llm" for r in standin.journal(since))
    session.axe_check(what="the settings after a change that could not be saved")
    # Once the settings can be read, the next save reads them and writes the change over them.
    standin.clear_rules()
    choose(session, "#llm-provider", "openai")
    wait_until(lambda: status() == "Saved ✓", timeout=10, what="the change to be saved")
    held = standin.call("GET", "/config/llm")
    assert (held["provider"], held["engine_context_length"]) == ("openai", 4096)
