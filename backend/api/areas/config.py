"""/config/{section}: settings sections, read and replaced member by member."""

import copy

from backend.api.routes import route
from backend.api.store import BadRequest, NotFound

_CONFIG = {
    "llm": {"provider": "anthropic", "model": "claude-sonnet-4-6", "base_url": None, "api_key_env": "",
            "engine_context_length": 8192, "managed_local": False},
    "storage": {"save_transcripts": True, "save_recordings": True, "auto_summarize_sessions": False,
                "auto_record_calendar": False, "diarization_enabled": True, "diarization_auto": False,
                "diarization_max_speakers": 0, "diarization_embedding_model": "titanet_en",
                "diarization_embedding_models": {"titanet_en": "TitaNet (English)",
                                                 "ecapa_multi": "ECAPA (multilingual)"},
                "diarization_available": {"ok": True, "reason": "", "models_ready": False},
                "working_hours_start": 9, "working_hours_end": 17, "auto_briefing_enabled": False,
                "auto_briefing_interval_hours": 1, "session_summary_max_tokens": 1200,
                "session_ask_max_tokens": 1000, "recording_silence_gap_minutes": 5,
                "recording_max_block_minutes": 60, "trash_retention_days": 30, "whisper_model": "small.en",
                "stt_engine": "whisper", "parakeet_model": "mlx-community/parakeet-tdt-0.6b-v3"},
    "triggers": {"enabled": False, "user_names": ["Tovan", "Tovie"], "question_alerts_enabled": True,
                 "rules": [
                     {"label": "Action Item", "category": "action", "destination": "tasks", "enabled": True,
                      "phrases": ["action item", "to do for me"], "prompt": None},
                     {"label": "Decision", "category": "decision", "destination": "notes", "enabled": True,
                      "phrases": ["we decided", "decision is"], "prompt": None},
                     {"label": "Remember", "category": None, "destination": "notes", "enabled": False,
                      "phrases": ["remember this"],
                      "prompt": "Capture the fact to remember in one sentence."},
                 ]},
    "tags": {"tags": ["engineering", "customers", "follow-up", "decision", "bug"], "capture_mode": "strict"},
    "prompts": {"overrides": {}},
    "hotkeys": {"mute": "CommandOrControl+Alt+M", "summary": "CommandOrControl+Alt+S",
                "question": "CommandOrControl+Alt+Q"},
    "execution": {"dry_run": True},
    "onboarding": {"completed": True},
    "consent": {"others_dont_ask": False},
}


def seed():
    return {"config": copy.deepcopy(_CONFIG)}


def section(store, name):
    """The stored section ``name`` (a live dict; hold store.lock while using it)."""
    if name not in store.data["config"]:
        raise NotFound(f"no configuration section {name}")
    return store.data["config"][name]


@route("GET", "/config/{}")
def config_section(store, name, query, body):
    with store.lock:
        return dict(section(store, name))


@route("PUT", "/config/{}")
def put_config_section(store, name, query, body):
    if not isinstance(body, dict):
        raise BadRequest("configuration must be an object")
    with store.lock:
        stored = section(store, name)
        stored.update(body)
        return dict(stored)
