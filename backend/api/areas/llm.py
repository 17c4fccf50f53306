"""/config/llm and its key, model list and test, and the first-run flag /config/onboarding.

API keys are kept per provider in memory only and never leave this area: GET /config/llm
tells only whether a key is available (``api_key_present``) and where it comes from, a
saved key ("keychain") or the environment variable named by ``api_key_env`` ("env").
Cloud providers "answer" when a key is available; the built-in engine ("ollama" with
``managed_local``) answers through the engine itself; a separate Ollama server or an
OpenAI-compatible endpoint is not reachable from here and fails its test.
"""

import os
import time

from backend.api.areas import config, engine
from backend.api.routes import field, route
from backend.api.store import BadRequest

PROVIDERS = ("anthropic", "openai", "ollama", "openai_compatible")
KEY_VARIABLES = {"anthropic": "ANTHROPIC_API_KEY", "openai": "OPENAI_API_KEY", "openai_compatible": "OPENAI_API_KEY"}
CLOUD_MODELS = {
    "anthropic": ["claude-sonnet-4-6", "claude-opus-4-1", "claude-haiku-4-5"],
    "openai": ["gpt-4o-mini", "gpt-4o", "gpt-4.1", "gpt-4.1-mini"],
}
OLLAMA_DEFAULT_URL = "http://127.0.0.1:11434/v1"
WRITABLE = {"provider": str, "model": str, "base_url": (str, type(None)), "api_key_env": str,
            "engine_context_length": int, "managed_local": bool}


def seed():
    return {"llm_keys": {}}


def _key_state(store, llm):
    """(present, source) of the key for the configured provider."""
    if store.data["llm_keys"].get(llm.get("provider")):
        return True, "keychain"
    variable = llm.get("api_key_env") or KEY_VARIABLES.get(llm.get("provider"), "")
    if variable and os.environ.get(variable):
        return True, "env"
    return False, None


def _view(store):
    with store.lock:
        llm = dict(config.section(store, "llm"))
        present, source = _key_state(store, llm)
    llm.update(api_key_present=present, api_key_source=source, key_storage_backend="keyring")
    return llm


@route("GET", "/config/llm")
def get_llm(store, query, body):
    return _view(store)


@route("PUT", "/config/llm")
def put_llm(store, query, body):
    if not isinstance(body, dict):
        raise BadRequest("configuration must be an object")
    update = {}
    for name, kind in WRITABLE.items():
        if name not in body:
            continue
        value = body[name]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise BadRequest(f"{name} has the wrong type")
        update[name] = value
    if "provider" in update and update["provider"] not in PROVIDERS:
        raise BadRequest(f"unknown provider {update['provider']}")
    if update.get("engine_context_length", 0) < 0:
        raise BadRequest("engine_context_length must not be negative")
    with store.lock:
        config.section(store, "llm").update(update)
    return _view(store)


def _provider(value):
    if value not in PROVIDERS:
        raise BadRequest(f"unknown provider {value!r}")
    return value


@route("PUT", "/config/llm/key")
def put_key(store, query, body):
    provider = _provider(field(body, "provider"))
    key = field(body, "api_key")
    if not isinstance(key, str) or not key.strip():
        raise BadRequest("api_key must be a non-empty text")
    with store.lock:
        store.data["llm_keys"][provider] = key.strip()
    return {"ok": True}


@route("DELETE", "/config/llm/key")
def delete_key(store, query, body):
    provider = _provider(query.get("provider", ""))
    with store.lock:
        store.data["llm_keys"].pop(provider, None)
    return {"ok": True}


def _has_key(store, provider, api_key_env):
    with store.lock:
        return _key_state(store, {"provider": provider, "api_key_env": api_key_env})[0]


@route("POST", "/config/llm/models")
def list_models(store, query, body):
    if not isinstance(body, dict):
        raise BadRequest("body must be an object")
    provider = _provider(body.get("provider"))
    base_url = body.get("base_url") or ""
    if provider in CLOUD_MODELS:
        if not _has_key(store, provider, body.get("api_key_env") or ""):
            return {"ok": False, "models": [], "error": f"no API key for {provider}"}
        return {"ok": True, "models": list(CLOUD_MODELS[provider])}
    if provider == "openai_compatible" and not base_url:
        return {"ok": False, "models": [], "error": "a base URL is required"}
    return {"ok": False, "models": [], "error": f"couldn't reach {base_url or OLLAMA_DEFAULT_URL}"}


def _test_local(model):
    started = time.monotonic()
    try:
        status, reply = engine.engine_call("POST", "/api/generate", {"model": model, "prompt": "Say hello.",
                                                                     "stream": False}, timeout=30)
    except engine.EngineUnavailable as error:
        return {"ok": False, "error": str(error), "model": model}
    if status != 200:
        detail = reply.get("error") if isinstance(reply, dict) else reply
        return {"ok": False, "error": str(detail), "model": model}
    return {"ok": True, "model": model, "ms": int((time.monotonic() - started) * 1000), "sample": reply.get("response", "")}


@route("POST", "/config/llm/test")
def test_llm(store, query, body):
    llm = _view(store)
    model = llm.get("model") or ""
    provider = llm.get("provider")
    if not model:
        return {"ok": False, "error": "no model is set", "model": ""}
    if provider == "ollama" and llm.get("managed_local"):
        return _test_local(model)
    if provider in CLOUD_MODELS:
        if not llm["api_key_present"]:
            variable = llm.get("api_key_env") or KEY_VARIABLES[provider]
            return {"ok": False, "error": f"no API key for {provider}: save one or set {variable}", "model": model}
        return {"ok": True, "model": model, "ms": 640, "sample": "Hello! How can I help you today?"}
    if provider == "openai_compatible" and not llm.get("base_url"):
        return {"ok": False, "error": "a base URL is required", "model": model}
    return {"ok": False, "error": f"couldn't reach {llm.get('base_url') or OLLAMA_DEFAULT_URL}", "model": model}


@route("POST", "/config/onboarding/complete")
def complete_onboarding(store, query, body):
    with store.lock:
        config.section(store, "onboarding")["completed"] = True
    return {"ok": True}
