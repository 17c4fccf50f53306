"""The settings the Recording & Storage, Voice Triggers, AI Prompts and Keyboard Shortcuts
pages read and write."""

import pytest

from backend.api.tests.test_fixture import call, fresh  # noqa: F401  (the reset around each test)


def run_job(started):
    for _ in range(10):
        record = call("GET", f"/jobs/{started['job_id']}")[1]
        if record["status"] != "running":
            return record
    raise AssertionError("the job never finished")


def test_storage_holds_every_field_the_page_edits():
    storage = call("GET", "/config/storage")[1]
    assert storage["stt_engine"] == "whisper" and storage["parakeet_model"].startswith("mlx-community/")
    assert storage["diarization_available"] == {"ok": True, "reason": "", "models_ready": False}
    assert list(storage["diarization_embedding_models"]) == ["titanet_en", "ecapa_multi"]


@pytest.mark.parametrize("error, outcome", [("", "done"), ("disk full", "error")])
def test_speaker_models_download_marks_them_ready(monkeypatch, error, outcome):
    monkeypatch.setenv("STANDIN_DIARIZATION_DOWNLOAD_ERROR", error)
    record = run_job(call("POST", "/diarization/models/download")[1])
    assert record["status"] == outcome
    ready = call("GET", "/config/storage")[1]["diarization_available"]["models_ready"]
    assert ready is (outcome == "done")
    if error:
        assert record["error"] == error


def test_prompt_overrides_are_kept_and_an_empty_one_restores_the_default():
    prompts = call("GET", "/config/prompts")[1]["prompts"]
    assert all(prompt["override"] is None for prompt in prompts)
    assert {"id", "group", "label", "description", "default", "placeholders", "locked_prefix",
            "locked_suffix"} <= set(prompts[0])
    status, _ = call("PUT", "/config/prompts", {"prompts": {"session_summary": "Short notes.", "session_ask": ""}})
    assert status == 200
    by_id = {prompt["id"]: prompt for prompt in call("GET", "/config/prompts")[1]["prompts"]}
    assert by_id["session_summary"]["override"] == "Short notes." and by_id["session_ask"]["override"] is None
    call("PUT", "/config/prompts", {"prompts": {"session_summary": "  "}})
    assert call("GET", "/config/prompts")[1]["prompts"][0]["override"] is None


@pytest.mark.parametrize("path, body", [
    ("/config/prompts", {"prompts": {"nope": "x"}}),
    ("/config/prompts", {"prompts": {"session_ask": 3}}),
    ("/config/prompts", {"prompts": ["session_ask"]}),
    ("/config/triggers", {"rules": [{"label": "x", "destination": "inbox"}]}),
    ("/config/triggers", {"rules": [{"label": "x", "phrases": "a, b"}]}),
    ("/config/triggers", {"user_names": "Tovan"}),
    ("/config/hotkeys", {"hotkeys": {"mute": "Alt+M"}}),
    ("/config/hotkeys", {"hotkeys": {"mute": 1, "summary": "", "question": ""}}),
])
def test_bad_settings_are_refused(path, body):
    before = call("GET", path)[1]
    assert call("PUT", path, body)[0] == 400
    assert call("GET", path)[1] == before


def test_trigger_rules_carry_the_capture_prompt_in_force_as_their_default():
    rules = call("GET", "/config/triggers")[1]["rules"]
    default = next(s for s in call("GET", "/config/prompts")[1]["prompts"] if s["id"] == "trigger_capture")["default"]
    assert rules and all(rule["prompt_default"] == default for rule in rules)
    call("PUT", "/config/prompts", {"prompts": {"trigger_capture": "Just the item."}})
    status, saved = call("PUT", "/config/triggers", {"enabled": True, "rules": [
        {"label": "Idea", "category": None, "destination": "notes", "enabled": True, "phrases": ["idea"],
         "prompt": None, "prompt_default": "ignored"}]})
    assert status == 200 and saved["enabled"] is True
    assert saved["rules"] == [{"label": "Idea", "category": None, "destination": "notes", "enabled": True,
                               "phrases": ["idea"], "prompt": None, "prompt_default": "Just the item."}]


def test_hotkeys_are_replaced_as_a_whole():
    assert call("GET", "/config/hotkeys")[1] == {"hotkeys": {
        "mute": "CommandOrControl+Alt+M", "summary": "CommandOrControl+Alt+S", "question": "CommandOrControl+Alt+Q"}}
    chords = {"mute": "CommandOrControl+Shift+1", "summary": "", "question": "F9"}
    assert call("PUT", "/config/hotkeys", {"hotkeys": chords}) == (200, {"hotkeys": chords})
