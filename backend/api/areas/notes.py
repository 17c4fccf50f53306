"""/notes: captured notes."""

import copy
import time

from backend.api.routes import route

_NOTES = [
    {"id": "n-1", "label": "Action", "category": "todo", "at": "2026-03-02 09:31:05",
     "text": "Send the beta invite to the design partners.", "raw": False},
    {"id": "n-2", "label": "Idea", "category": "idea", "at": "2026-03-01 14:20:10",
     "text": "annual plan discount fifteen percent tested well with", "raw": True},
]


def seed():
    return {"notes": copy.deepcopy(_NOTES)}


@route("GET", "/notes")
def notes(store, query, body):
    with store.lock:
        return {"notes": [dict(n) for n in store.data["notes"]]}


@route("DELETE", "/notes")
def clear_notes(store, query, body):
    with store.lock:
        store.data["notes"] = []
        return {"ok": True}


@route("DELETE", "/notes/{}")
def delete_note(store, note_id, query, body):
    with store.lock:
        store.data["notes"].remove(store.find("notes", note_id))
        return {"ok": True}


def capture_note(store, text, label="", category="", raw=False):
    """Adds a note as a voice trigger would while a recording runs; returns it."""
    with store.lock:
        note = {"id": store.new_id("n"), "label": label, "category": category,
                "at": time.strftime("%Y-%m-%d %H:%M:%S"), "text": text, "raw": bool(raw)}
        store.data["notes"].append(note)
        return dict(note)

