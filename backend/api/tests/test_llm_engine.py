"""The stand-in's language-model settings, the built-in engine and the speech-model download."""

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from backend.api.tests.test_fixture import call, fresh  # noqa: F401  (fixture)

ENGINE = Path(__file__).resolve().parents[3] / "tests" / "fixtures" / "engine" / "ollama"


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def engine(tmp_path, monkeypatch):
    """The stand-in engine running as the shell would start it, with its runtime record."""
    port = free_port()
    env = dict(os.environ, OLLAMA_HOST=f"127.0.0.1:{port}", OLLAMA_MODELS=str(tmp_path / "models"),
               HOME=str(tmp_path), STANDIN_ENGINE_MODELS="llama3.2:3b", STANDIN_ENGINE_PULL_MS="400")
    process = subprocess.Popen([sys.executable, str(ENGINE), "serve"], env=env, stderr=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
    runtime = tmp_path / "engine-runtime.json"
    runtime.write_text(json.dumps({"host": "127.0.0.1", "port": port, "models_dir": str(tmp_path), "pid": process.pid}))
    monkeypatch.setenv("TESSAVO_ENGINE_RUNTIME", str(runtime))
    wait_for(lambda: call("GET", "/engine/status")[1]["running"])
    yield process
    process.kill()
    process.wait()


def follow_pull():
    return wait_for(lambda: (lambda s: s if s["done"] else None)(call("GET", "/engine/pull/status")[1]))


def test_no_engine_is_reported_stopped_and_refuses_downloads(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSAVO_ENGINE_RUNTIME", str(tmp_path / "missing.json"))
    assert call("GET", "/engine/status") == (200, {"running": False, "installed": False, "models": [],
                                                   "active_model": ""})
    assert call("POST", "/engine/pull", {"model": "llama3.2:1b"})[0] == 503


def test_a_download_reports_progress_and_the_engine_keeps_the_model(engine):
    assert call("POST", "/engine/pull", {"model": "gemma2:2b"}) == (200, {"ok": True, "model": "gemma2:2b"})
    assert call("POST", "/engine/pull", {"model": "phi3:mini"})[0] == 409
    seen = wait_for(lambda: (lambda s: s if s["percent"] else None)(call("GET", "/engine/pull/status")[1]))
    assert 0 < seen["percent"] <= 100 and not seen["done"]
    end = follow_pull()
    assert (end["error"], end["cancelled"], end["percent"]) == ("", False, 100)
    assert call("GET", "/engine/status")[1]["models"] == ["llama3.2:3b", "gemma2:2b"]


def test_a_cancelled_download_leaves_no_model(engine):
    call("POST", "/engine/pull", {"model": "qwen2.5:3b"})
    wait_for(lambda: call("GET", "/engine/pull/status")[1]["percent"])
    assert call("POST", "/engine/pull/cancel")[0] == 200
    end = follow_pull()
    assert (end["cancelled"], end["error"]) == (True, "")
    time.sleep(0.5)
    assert "qwen2.5:3b" not in call("GET", "/engine/status")[1]["models"]


def test_a_model_in_use_answers_its_test_and_can_be_deleted(engine):
    assert call("POST", "/engine/select-model", {"model": "llama3.2:3b"})[0] == 200
    llm = call("GET", "/config/llm")[1]
    assert (llm["provider"], llm["managed_local"], llm["model"]) == ("ollama", True, "llama3.2:3b")
    assert call("GET", "/engine/status")[1]["active_model"] == "llama3.2:3b"
    reply = call("POST", "/config/llm/test")[1]
    assert reply["ok"] and reply["model"] == "llama3.2:3b" and reply["sample"] and isinstance(reply["ms"], int)
    call("POST", "/engine/select-model", {"model": "mistral"})
    assert call("POST", "/config/llm/test")[1] == {"ok": False, "model": "mistral",
                                                   "error": 'model "mistral" not found, try pulling it first'}
    call("POST", "/engine/pull", {"model": "mistral"})
    follow_pull()
    assert call("POST", "/engine/delete-model", {"model": "mistral"}) == (200, {"ok": True})
    assert call("POST", "/engine/delete-model", {"model": "mistral"})[0] == 404


def test_an_install_takes_its_time_and_then_counts(monkeypatch):
    monkeypatch.setenv("STANDIN_ENGINE_INSTALL_SECONDS", "0.3")
    assert call("GET", "/engine/install/status")[1]["done"] is False
    assert call("POST", "/engine/install")[1] == {"ok": True, "installed": False}
    assert wait_for(lambda: call("GET", "/engine/install/status")[1]["installed"])
    assert call("GET", "/engine/status")[1]["installed"] is True


def test_a_failing_install_reports_its_error(monkeypatch):
    monkeypatch.setenv("STANDIN_ENGINE_INSTALL_SECONDS", "0")
    monkeypatch.setenv("STANDIN_ENGINE_INSTALL_ERROR", "no space left on device")
    call("POST", "/engine/install")
    assert call("GET", "/engine/install/status")[1] == {"percent": 60, "done": True, "installed": False,
                                                        "error": "no space left on device"}


def test_keys_are_told_about_never_shown():
    assert call("PUT", "/config/llm/key", {"provider": "anthropic", "api_key": " sk-ant-secret "}) == (200, {"ok": True})
    status, llm = call("GET", "/config/llm")
    assert (llm["api_key_present"], llm["api_key_source"], llm["key_storage_backend"]) == (True, "keychain", "keyring")
    assert "sk-ant-secret" not in json.dumps(llm)
    assert "sk-ant-secret" not in json.dumps(call("PUT", "/config/llm", {"model": "claude-haiku-4-5"})[1])
    assert call("POST", "/config/llm/test")[1]["ok"] is True
    assert call("POST", "/config/llm/models", {"provider": "anthropic", "base_url": None, "api_key_env": ""})[1]["ok"]
    assert call("DELETE", "/config/llm/key?provider=anthropic") == (200, {"ok": True})
    assert call("GET", "/config/llm")[1]["api_key_present"] is False
    assert call("POST", "/config/llm/test")[1]["ok"] is False


def test_a_key_from_the_environment(monkeypatch):
    monkeypatch.setenv("MY_OPENAI_KEY", "sk-env")
    call("PUT", "/config/llm", {"provider": "openai", "model": "gpt-4o-mini", "api_key_env": "MY_OPENAI_KEY"})
    llm = call("GET", "/config/llm")[1]
    assert (llm["api_key_present"], llm["api_key_source"]) == (True, "env")


@pytest.mark.parametrize("body", [
    {"provider": "mistral"},
    {"engine_context_length": "8192"},
    {"engine_context_length": -1},
    {"managed_local": 1},
    {"base_url": 5},
])
def test_bad_llm_settings_are_refused(body):
    before = call("GET", "/config/llm")[1]
    assert call("PUT", "/config/llm", body)[0] == 400
    assert call("GET", "/config/llm")[1] == before


def test_read_only_members_are_not_stored():
    call("PUT", "/config/llm", {"api_key_present": True, "api_key_source": "keychain", "model": "m"})
    llm = call("GET", "/config/llm")[1]
    assert (llm["api_key_present"], llm["model"]) == (False, "m")


def test_onboarding_is_completed_once():
    call("PUT", "/config/onboarding", {"completed": False})
    assert call("GET", "/config/onboarding")[1] == {"completed": False}
    assert call("POST", "/config/onboarding/complete")[0] == 200
    assert call("GET", "/config/onboarding")[1] == {"completed": True}


@pytest.mark.parametrize("q, ids", [("mistral", 2), ("GEMMA", 2), ("nothing-like-this", 0)])
def test_search(q, ids):
    status, reply = call("GET", f"/engine/search?q={q}")
    assert status == 200 and reply["ok"] and len(reply["results"]) == ids
    assert all(r["pull"] == "hf.co/" + r["id"] for r in reply["results"])


def test_the_speech_model_downloads_once(monkeypatch):
    monkeypatch.setenv("STANDIN_SPEECH_DOWNLOAD_SECONDS", "0.2")
    path = "/models/download/status?model=small.en&engine=whisper"
    assert call("GET", path)[1]["status"] == "idle"
    assert call("POST", "/models/download", {"model": "small.en", "engine": "whisper"})[0] == 200
    done = wait_for(lambda: (lambda s: s if s["cached"] else None)(call("GET", path)[1]))
    assert (done["status"], done["downloaded_mb"]) == ("done", 466)
    assert call("POST", "/models/download", {"model": "small.en", "engine": "nope"})[0] == 400
