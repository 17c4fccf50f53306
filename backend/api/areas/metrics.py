"""GET /metrics: memory and disk use; and a test control that fills the session list to a
given size, for measuring screens against a long history."""

import math
import time

from backend.api.routes import control, field, route
from backend.api.store import BadRequest

# The backend's memory drifts a little from call to call, as a real process's does.
_BACKEND_BYTES = 212_000_000
_UI_BYTES = 148_000_000


@route("GET", "/metrics")
def metrics(store, query, body):
    drift = int(6_000_000 * math.sin(time.time() / 7))
    with store.lock:
        app_bytes = sum(s.get("size_bytes", 0) for s in store.data["sessions"])
        return {
            "memory": {"backend": {"total_bytes": _BACKEND_BYTES + drift},
                       "ui": {"bytes": _UI_BYTES, "name": "WebKitWebProcess"},
                       "system_used_bytes": 6_400_000_000, "system_total_bytes": 16_000_000_000,
                       "system_percent": 40.0},
            "disk": {"total_bytes": 500_000_000_000, "free_bytes": 210_000_000_000, "percent": 58.0,
                     "app_total_bytes": app_bytes, "app_bundle_bytes": None, "models_bytes": 466_000_000,
                     "output_dir": "/home/user/Tessavo", "output_dir_bytes": app_bytes},
            "engine": None,
        }


_SUMMARY = ("## {title}\n- Agreed the next milestone and its owner.\n- Open question on the budget, "
            "to be settled by email.\n- Follow-up meeting scheduled for next week.")


def _generated_session(index):
    day = time.gmtime(time.mktime((2025, 1, 1, 9, 0, 0, 0, 0, 0)) + index * 5 * 3600)
    sid = time.strftime("%Y%m%d-%H%M%S", day)
    title = f"Planning meeting {index + 1}"
    words = 1200 + (index * 37) % 4000
    return {
        "id": sid, "started_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", day), "label": None, "meeting": title,
        "transcript": True, "audio": [{"track": "you"}, {"track": "others"}],
        "meta": {
            "turns": {"total": words // 25, "by_speaker": {"You": words // 80, "Others": words // 60, "unlabeled": 0}},
            "duration_seconds": 600 + (index * 53) % 3000, "words_total": words,
            "summary": {"text": _SUMMARY.format(title=title), "style": "brief", "created_at": time.strftime(
                "%Y-%m-%dT%H:%M:%SZ", day)} if index % 2 == 0 else None,
            "speaker_names": {"Speaker 1": "Priya"}, "speaker_suggestions": {}, "ask": [], "combined_from": [],
        },
        "size_bytes": 3_000_000 + (index * 7919) % 5_000_000,
    }


@control("POST", "sessions/fill")
def fill_sessions(store, query, body):
    """Test control: pad the session list with generated meetings up to {count}."""
    count = field(body, "count")
    if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= 100_000:
        raise BadRequest("count must be a whole number from 0 to 100000")
    with store.lock:
        sessions = store.data["sessions"]
        made = store.data.setdefault("generated_session_ids", set())
        kept = [s for s in sessions if s["id"] not in made]
        wanted = max(0, count - len(kept))
        generated = [s for s in sessions if s["id"] in made][:wanted]
        generated += [_generated_session(index) for index in range(len(generated), wanted)]
        made.clear()
        made.update(s["id"] for s in generated)
        store.data["sessions"] = kept + generated
        return {"count": len(store.data["sessions"])}
