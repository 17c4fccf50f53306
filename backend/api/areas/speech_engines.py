"""GET /models/engines: the speech engines a session can be transcribed with."""

from backend.api.routes import route
from backend.api.store import BadRequest

ENGINES = [
    {"id": "parakeet", "label": "Parakeet (on-device)", "available": True,
     "default_model": "parakeet-tdt-0.6b-v2", "models": ["parakeet-tdt-0.6b-v2", "parakeet-tdt-1.1b"]},
    {"id": "whisper", "label": "Whisper (on-device)", "available": True,
     "default_model": "small.en", "models": ["base.en", "small.en", "medium.en", "large-v3"]},
    {"id": "remote", "label": "Remote transcription service", "available": False,
     "default_model": "", "models": []},
]


@route("GET", "/models/engines")
def engines(store, query, body):
    return {"engines": [dict(engine, models=list(engine["models"])) for engine in ENGINES]}


def check_engine(body):
    """The (engine, model) a transcription body asks for, or BadRequest."""
    engine_id = body.get("engine") if isinstance(body, dict) else None
    model = body.get("model") if isinstance(body, dict) else None
    engine = next((e for e in ENGINES if e["id"] == engine_id), None)
    if engine is None:
        raise BadRequest(f"unknown speech engine {engine_id!r}")
    if not engine["available"]:
        raise BadRequest(f"speech engine {engine_id} is not available")
    if not isinstance(model, str) or not model.strip():
        raise BadRequest("model must be a model id")
    return engine_id, model.strip()
