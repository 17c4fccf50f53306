"""/sessions: saved meetings, their transcripts, labels, speakers, summaries and the trash."""

from backend.api.areas.sessions_seed import seed  # noqa: F401  (the area's seed)
from backend.api.routes import field, route
from backend.api.store import BadRequest, NotFound, now_text


@route("GET", "/sessions")
def sessions(store, query, body):
    with store.lock:
        listed = [{k: v for k, v in s.items() if k != "size_bytes"} for s in store.data["sessions"]]
        total = sum(s.get("size_bytes", 0) for s in store.data["sessions"])
        audio = sum(s.get("size_bytes", 0) for s in store.data["sessions"] if s.get("audio"))
        return {"sessions": listed, "storage": {"total_bytes": total, "audio_bytes": audio}}


@route("GET", "/sessions/trash")
def sessions_trash(store, query, body):
    with store.lock:
        items = [{k: v for k, v in t.items() if not k.startswith("_")} for t in store.data["trash"]]
        return {"trash": items, "retention_days": store.data["config"]["storage"].get("trash_retention_days", 30)}


@route("DELETE", "/sessions/trash")
def empty_sessions_trash(store, query, body):
    with store.lock:
        removed = len(store.data["trash"])
        store.data["trash"] = []
        return {"ok": True, "removed": removed}


@route("DELETE", "/sessions/trash/{}")
def purge_session(store, session_id, query, body):
    with store.lock:
        store.data["trash"].remove(store.find("trash", session_id))
        return {"ok": True}


@route("POST", "/sessions/{}/restore")
def restore_session(store, session_id, query, body):
    with store.lock:
        item = store.find("trash", session_id)
        store.data["trash"].remove(item)
        record = item.get("_record") or {
            "id": item["id"], "started_at": item.get("started_at"), "label": None, "meeting": "Restored session",
            "transcript": item.get("transcript", False), "audio": item.get("audio", []), "meta": {},
        }
        store.data["sessions"].insert(0, record)
        return {"ok": True}


@route("GET", "/sessions/{}/transcript")
def transcript(store, session_id, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        if not session.get("transcript"):
            raise NotFound("no transcript saved for this session")
        return {"id": session_id, "text": store.data["transcripts"].get(session_id, "")}


@route("POST", "/sessions/{}/label")
def label_session(store, session_id, query, body):
    label = field(body, "label")
    if not isinstance(label, str):
        raise BadRequest("label must be text")
    with store.lock:
        session = store.find("sessions", session_id)
        session["label"] = label.strip() or None
        return {"id": session_id, "label": session["label"] or ""}


@route("POST", "/sessions/{}/speakers")
def name_speakers(store, session_id, query, body):
    names = field(body, "names")
    if not isinstance(names, dict):
        raise BadRequest("names must be an object")
    with store.lock:
        session = store.find("sessions", session_id)
        session["meta"]["speaker_names"] = {k: str(v).strip() for k, v in names.items() if str(v).strip()}
        return {"ok": True}


@route("POST", "/sessions/{}/summarize")
def summarize(store, session_id, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        style = body.get("style", "brief") if isinstance(body, dict) else "brief"
        summary = {
            "text": f"## {session.get('label') or session.get('meeting') or session_id}\n- Summary of {session_id}.",
            "style": style, "created_at": now_text(),
        }
        session["meta"]["summary"] = summary
        return store.start_job({"summary": summary}, steps=2)


@route("DELETE", "/sessions/{}")
def trash_session(store, session_id, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        store.data["sessions"].remove(session)
        store.data["trash"].insert(0, {
            "id": session["id"], "started_at": session.get("started_at"),
            "transcript": session.get("transcript", False), "audio": session.get("audio", []),
            "deleted_at": now_text(), "_record": session,
        })
        return {"ok": True}
