"""/sessions: saved meetings, their transcripts, labels, speakers, splitting, combining,
merging audio blocks, and the trash."""

import calendar
import re
import time

from backend.api.areas import transcripts
from backend.api.areas.sessions_seed import local_id, seed  # noqa: F401  (the area's seed)
from backend.api.routes import control, field, route
from backend.api.store import BadRequest, NotFound, now_text

_BLOCK = re.compile(r"-\d+$")


def session_turns(store, session):
    """The session's transcript as [(seconds, speaker, text)], [] when it has none."""
    if not session.get("transcript"):
        return []
    return transcripts.parse(store.data["transcripts"].get(session["id"], ""))


def save_turns(store, session, turns):
    """Store a new transcript for the session and count its turns and words again."""
    store.data["transcripts"][session["id"]] = transcripts.text_of(turns)
    session["transcript"] = True
    session["meta"].update(transcripts.counts(turns))


def _start_seconds(session):
    """The session's start as seconds since the epoch, or None."""
    try:
        return calendar.timegm(time.strptime(session.get("started_at") or "", "%Y-%m-%dT%H:%M:%SZ"))
    except ValueError:
        return None


def _free_id(store, wanted):
    taken = {s["id"] for s in store.data["sessions"]} | {t["id"] for t in store.data["trash"]}
    candidate, n = wanted, 2
    while candidate in taken:
        candidate, n = f"{wanted}-{n}", n + 1
    return candidate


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
    if not isinstance(names, dict) or not all(isinstance(v, str) for v in names.values()):
        raise BadRequest("names must be an object of texts")
    with store.lock:
        session = store.find("sessions", session_id)
        session["meta"]["speaker_names"] = {k: v.strip() for k, v in names.items() if v.strip()}
        return {"ok": True}


@route("POST", "/sessions/{}/split")
def split_session(store, session_id, query, body):
    at = field(body, "at_seconds")
    if isinstance(at, bool) or not isinstance(at, int) or at < 1:
        raise BadRequest("at_seconds must be a whole number of seconds above 0")
    with store.lock:
        session = store.find("sessions", session_id)
        turns = session_turns(store, session)
        first = [t for t in turns if t[0] < at]
        second = [(t[0] - at, t[1], t[2]) for t in turns if t[0] >= at]
        if not first or not second:
            raise BadRequest(f"nothing to split at {transcripts.clock(at)}")
        start = _start_seconds(session)
        new_id = _free_id(store, local_id(start + at) if start is not None else f"{session_id}-part-2")
        duration = session["meta"].get("duration_seconds") or second[-1][0] + at
        audio_split = bool(session.get("audio"))
        share = min(1.0, at / duration) if duration else 0.5
        part = {
            "id": new_id,
            "started_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + at)) if start is not None else None,
            "label": None, "meeting": session.get("meeting"), "transcript": True,
            "audio": [dict(track) for track in session.get("audio", [])] if audio_split else [],
            "meta": {"duration_seconds": max(0, duration - at), "summary": None,
                     "speaker_names": dict(session["meta"].get("speaker_names", {})), "speaker_suggestions": {},
                     "ask": [], "combined_from": []},
            "size_bytes": int(session.get("size_bytes", 0) * (1 - share)),
        }
        save_turns(store, part, second)
        save_turns(store, session, first)
        session["meta"]["summary"] = None
        session["meta"]["duration_seconds"] = at
        session["size_bytes"] = int(session.get("size_bytes", 0) * share)
        store.data["sessions"].insert(store.data["sessions"].index(session), part)
        return {"ok": True, "id": new_id, "audio_split": audio_split}


def _renumbered_tracks(parts, merge_audio):
    """The audio list of sessions combined in this order: one file per track when merged,
    else every block numbered per track ("you-1", "you-2", …)."""
    names = [_BLOCK.sub("", entry["track"]) for part in parts for entry in part.get("audio", [])]
    if merge_audio:
        return [{"track": name} for name in dict.fromkeys(names)]
    numbered, seen = [], {}
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        numbered.append({"track": f"{name}-{seen[name]}"})
    return numbered


@route("POST", "/sessions/combine")
def combine_sessions(store, query, body):
    ids = field(body, "session_ids")
    merge_audio = body.get("merge_audio", False)
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids) or len(set(ids)) < 2:
        raise BadRequest("session_ids must name two or more sessions")
    if not isinstance(merge_audio, bool):
        raise BadRequest("merge_audio must be true or false")
    with store.lock:
        parts = [store.find("sessions", session_id) for session_id in sorted(set(ids))]
        keep = parts[0]
        start = _start_seconds(keep)
        turns, offset = [], 0
        for part in parts:
            part_start = _start_seconds(part)
            if start is not None and part_start is not None:
                offset = max(offset, part_start - start)
            turns += [(at + offset, speaker, text) for at, speaker, text in session_turns(store, part)]
            offset += part["meta"].get("duration_seconds") or 0
        names = {}
        for part in parts:
            names.update(part["meta"].get("speaker_names", {}))
        keep["audio"] = _renumbered_tracks(parts, merge_audio)
        keep["meta"].update({
            "duration_seconds": sum(p["meta"].get("duration_seconds") or 0 for p in parts),
            "summary": None, "speaker_names": names, "combined_from": [p["id"] for p in parts],
        })
        keep["size_bytes"] = sum(p.get("size_bytes", 0) for p in parts)
        if turns:
            save_turns(store, keep, turns)
        for part in parts[1:]:
            store.data["sessions"].remove(part)
            store.data["transcripts"].pop(part["id"], None)
        return {"ok": True, "id": keep["id"]}


@route("POST", "/sessions/{}/merge-audio")
def merge_audio(store, session_id, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        if not any(_BLOCK.search(entry["track"]) for entry in session.get("audio", [])):
            raise BadRequest("this session has no audio blocks to merge")
        session["audio"] = _renumbered_tracks([session], merge_audio=True)
        return {"ok": True}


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


@control("POST", "sessions/long")
def long_session(store, query, body):
    """Test control: add a session whose transcript has {lines} lines (for measuring)."""
    lines = field(body, "lines")
    if isinstance(lines, bool) or not isinstance(lines, int) or not 1 <= lines <= 200_000:
        raise BadRequest("lines must be a whole number from 1 to 200000")
    with store.lock:
        turns = transcripts.generate(f"long-{lines}", "allhands", ["You", "Speaker 1", "Speaker 2", "Others"],
                                     lines=lines)
        start = time.time() - 2 * 3600
        session = {
            "id": _free_id(store, local_id(start)),
            "started_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start)), "label": f"All-hands, {lines} lines",
            "meeting": "Quarterly all-hands", "transcript": True, "audio": [{"track": "audio"}],
            "meta": {"duration_seconds": turns[-1][0] + 5, "summary": None, "speaker_names": {"Speaker 1": "Priya"},
                     "speaker_suggestions": {}, "ask": [], "combined_from": []},
            "size_bytes": 40_000_000,
        }
        save_turns(store, session, turns)
        store.data["sessions"].insert(0, session)
        return {"id": session["id"]}
