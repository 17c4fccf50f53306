"""/diagnostics: the page's log batches and the log feed."""

from backend.api.routes import route
from backend.api.store import BadRequest, now_text


def seed():
    return {"log_entries": []}


@route("POST", "/diagnostics/log")
def diagnostics_log(store, query, body):
    entries = body.get("entries") if isinstance(body, dict) else None
    if not isinstance(entries, list):
        raise BadRequest("entries must be a list")
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("event"), str):
            raise BadRequest("each entry needs an event")
    with store.lock:
        stamp = now_text()
        for entry in entries:
            store.data["log_entries"].append({
                "ts": stamp, "level": entry.get("level", "info"), "source": "frontend",
                "event": entry["event"], "fields": entry.get("fields") or {},
            })
        return {"ok": True, "accepted": len(entries)}


@route("GET", "/diagnostics/logs")
def diagnostics_logs(store, query, body):
    try:
        limit = max(1, min(1000, int(query.get("limit", "200"))))
    except ValueError:
        raise BadRequest("limit must be a number")
    with store.lock:
        return {"entries": list(store.data["log_entries"][-limit:])}
