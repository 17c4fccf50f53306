"""/tasks: to-dos extracted from meetings, their columns, edits and execution."""

import copy

from backend.api.routes import field, route
from backend.api.store import BadRequest

_TASKS = [
    {
        "id": "t-1", "task": "Fix the crash on resume from sleep", "owner": "Priya",
        "suggested_action": "Create an issue", "suggested_tool": "github.create_issue",
        "context": "Release sync, 2 March", "excerpt": "QA found one crash on resume from sleep, it's filed.",
        "evidence": ["crash on resume from sleep"], "link": "", "tags": ["engineering"],
        "status": "pending", "created_at": "2026-03-02T09:31:00Z",
        "tool_arguments": {"title": "Crash on resume from sleep"}, "tool_argument_labels": {},
        "execution_result": None,
    },
    {
        "id": "t-2", "task": "Send the beta invite to the design partners", "owner": "",
        "suggested_action": "Send an email", "suggested_tool": "gmail.send",
        "context": "Release sync, 2 March", "excerpt": "Let's also send the beta invite to the design partners.",
        "evidence": ["send the beta invite"], "link": "", "tags": ["customers"],
        "status": "approved", "created_at": "2026-03-02T09:32:00Z",
        "tool_arguments": None, "tool_argument_labels": {}, "execution_result": None,
    },
    {
        "id": "t-3", "task": "Draft the annual pricing proposal", "owner": "Marco",
        "suggested_action": "", "suggested_tool": "none",
        "context": "Pricing review", "excerpt": "Marco, please draft the proposal for the board deck.",
        "evidence": ["draft the proposal"], "link": "", "tags": [],
        "status": "executed", "created_at": "2026-03-01T14:16:00Z",
        "tool_arguments": None, "tool_argument_labels": {},
        "execution_result": {"dry_run": True, "needs_auth": False, "server_id": "",
                             "result": {"headline": "Draft prepared", "fields": {}, "url": ""}},
    },
    {
        "id": "t-4", "task": "Book a room for the offsite", "owner": "", "suggested_action": "",
        "suggested_tool": "", "context": "", "excerpt": "", "evidence": [], "link": "", "tags": [],
        "status": "rejected", "created_at": "2026-02-27T16:05:00Z",
        "tool_arguments": None, "tool_argument_labels": {}, "execution_result": None,
    },
]


_STATUSES = {"pending", "approved", "executed", "failed", "rejected"}
_EDITABLE = {"task", "owner", "suggested_action", "suggested_tool", "context", "tags", "tool_arguments"}


def seed():
    return {"tasks": copy.deepcopy(_TASKS)}


@route("GET", "/tasks")
def tasks(store, query, body):
    status = query.get("status")
    with store.lock:
        if status:
            chosen = [t for t in store.data["tasks"] if t["status"] == status]
        else:
            chosen = [t for t in store.data["tasks"] if t["status"] != "rejected"]
        return {"tasks": [dict(t) for t in chosen]}


@route("POST", "/tasks/archive/clear")
def clear_task_archive(store, query, body):
    with store.lock:
        store.data["tasks"] = [t for t in store.data["tasks"] if t["status"] != "rejected"]
        return {"ok": True}


@route("POST", "/tasks/{}/status")
def task_status(store, task_id, query, body):
    status = field(body, "status")
    if status not in _STATUSES:
        raise BadRequest(f"unknown status {status!r}")
    with store.lock:
        store.find("tasks", task_id)["status"] = status
        return {"ok": True}


@route("POST", "/tasks/{}/execute")
def execute_task(store, task_id, query, body):
    with store.lock:
        task = store.find("tasks", task_id)
        tool = task.get("suggested_tool") or "none"
        task["execution_result"] = {
            "dry_run": True, "needs_auth": False, "server_id": "",
            "result": {"headline": f"Would run {tool}", "fields": dict(task.get("tool_arguments") or {}), "url": ""},
        }
        task["status"] = "executed"
        return {"task": dict(task), "result": task["execution_result"]}


@route("PATCH", "/tasks/{}")
def edit_task(store, task_id, query, body):
    if not isinstance(body, dict):
        raise BadRequest("body must be an object")
    unknown = set(body) - _EDITABLE
    if unknown:
        raise BadRequest("fields cannot be edited: " + ", ".join(sorted(unknown)))
    with store.lock:
        task = store.find("tasks", task_id)
        task.update(body)
        return {"task": dict(task)}


@route("DELETE", "/tasks/{}")
def delete_task(store, task_id, query, body):
    with store.lock:
        store.data["tasks"].remove(store.find("tasks", task_id))
        return {"ok": True}
