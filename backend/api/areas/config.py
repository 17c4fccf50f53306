"""/config/{section}: settings sections, read and replaced member by member."""

import copy

from backend.api.routes import route
from backend.api.store import BadRequest, NotFound

_CONFIG = {
    "llm": {"provider": "anthropic", "model": "claude-sonnet-4-6", "base_url": None, "api_key_env": "",
            "engine_context_length": 8192, "managed_local": False},
    "storage": {"save_transcripts": True, "save_recordings": True, "trash_retention_days": 30,
                "whisper_model": "small.en"},
    "triggers": {"enabled": False, "rules": [], "user_names": [], "question_alerts_enabled": True},
    "tags": {"tags": ["engineering", "customers", "follow-up", "decision", "bug"], "capture_mode": "strict"},
    "prompts": {"prompts": [], "summary_max_tokens": 1200, "ask_max_tokens": 1000},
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
