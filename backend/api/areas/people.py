"""/people: named voices."""

import copy

from backend.api.routes import field, route
from backend.api.store import BadRequest

_PEOPLE = [
    {"id": "p-1", "name": "Priya", "samples": 4},
    {"id": "p-2", "name": "Jonas", "samples": 2},
    {"id": "p-3", "name": "Marco", "samples": 1},
]


def seed():
    return {"people": copy.deepcopy(_PEOPLE)}


@route("GET", "/people")
def people(store, query, body):
    with store.lock:
        return {"people": [dict(p) for p in store.data["people"]]}


@route("POST", "/people/merge")
def merge_people(store, query, body):
    keep_id, drop_id = field(body, "keep_id"), field(body, "drop_id")
    if keep_id == drop_id:
        raise BadRequest("cannot merge a person into themselves")
    with store.lock:
        keep = store.find("people", keep_id)
        drop = store.find("people", drop_id)
        keep["samples"] += drop["samples"]
        store.data["people"].remove(drop)
        return {"ok": True}


@route("POST", "/people/{}/rename")
def rename_person(store, person_id, query, body):
    name = field(body, "name")
    if not isinstance(name, str) or not name.strip():
        raise BadRequest("name must not be empty")
    with store.lock:
        store.find("people", person_id)["name"] = name.strip()
        return {"ok": True}


@route("DELETE", "/people/{}")
def forget_person(store, person_id, query, body):
    with store.lock:
        store.data["people"].remove(store.find("people", person_id))
        return {"ok": True}
