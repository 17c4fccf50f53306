"""/tasks: to-dos extracted from meetings, their columns, edits, tool arguments and execution.

Execution follows the execution setting (/config/execution ``dry_run``): a dry run only
previews the call; a live call needs a signed-in server where the server asks for one,
and every required argument.
"""

import copy

from backend.api.areas import tool_catalog, tool_servers
from backend.api.routes import field, route
from backend.api.store import BadRequest, Conflict

_TASKS = [
    {
        "id": "t-1", "task": "Fix the crash on resume from sleep", "owner": "Priya",
        "suggested_action": "Create an issue", "suggested_tool": "create_issue",
        "context": "Release sync, 2 March",
        "excerpt": "QA found one crash on resume from sleep (it's filed).\nPriya will look at the crash on resume  from sleep first.",
        "evidence": ["crash on resume from sleep", "(it's filed)"], "link": "https://github.example/acme/desktop/pull/212",
        "tags": ["engineering", "follow-up"],
        "status": "pending", "created_at": "2026-03-02T09:31:00Z",
        "tool_arguments": {"title": "Crash on resume from sleep", "repository": "acme/desktop"},
        "tool_argument_labels": {}, "execution_result": None,
    },
    {
        "id": "t-2", "task": "Send the beta invite to the design partners", "owner": "",
        "suggested_action": "Send an email", "suggested_tool": "send_email",
        "context": "Release sync, 2 March", "excerpt": "Let's also send the beta invite to the design partners.",
        "evidence": ["send the beta invite"], "link": "", "tags": ["customers"],
        "status": "approved", "created_at": "2026-03-02T09:32:00Z",
        "tool_arguments": None, "tool_argument_labels": {}, "execution_result": None,
    },
    {
        "id": "t-3", "task": "Draft the annual pricing proposal", "owner": "Marco",
        "suggested_action": "", "suggested_tool": "none",
        "context": "Pricing review", "excerpt": "Marco, please draft the proposal for the board deck.",
        "evidence": ["draft the proposal"], "link": "", "tags": ["decision"],
        "status": "executed", "created_at": "2026-03-01T14:16:00Z",
        "tool_arguments": None, "tool_argument_labels": {},
        "execution_result": {"dry_run": True, "needs_auth": False, "server_id": "",
                             "result": {"headline": "Would mark the to-do done", "fields": {}, "url": ""}},
    },
    {
        "id": "t-4", "task": "Book a room for the offsite", "owner": "", "suggested_action": "",
        "suggested_tool": "", "context": "", "excerpt": "", "evidence": [], "link": "", "tags": [],
        "status": "rejected", "created_at": "2026-02-27T16:05:00Z",
        "tool_arguments": None, "tool_argument_labels": {}, "execution_result": None,
    },
    {
        "id": "t-5", "task": "File the onboarding copy bug", "owner": "Lena",
        "suggested_action": "Create an issue", "suggested_tool": "create_issue",
        "context": "Design review, 28 February", "excerpt": "", "evidence": ["the welcome screen still says beta"],
        "link": "message:%3Cdesign-review-0228%40acme.example%3E", "tags": ["bug"],
        "status": "failed", "created_at": "2026-02-28T10:12:00Z",
        "tool_arguments": {"repository": "acme/website", "title": "Welcome screen still says beta"},
        "tool_argument_labels": {},
        "execution_result": {"dry_run": False, "needs_auth": True, "server_id": "github",
                             "error": "The server asks you to sign in first.", "result": None},
    },
    {
        "id": "t-6", "task": "Open a ticket for the export timeout", "owner": "Marco",
        "suggested_action": "Create an issue", "suggested_tool": "create_issue",
        "context": "Support sync, 26 February", "excerpt": "The export times out for large workspaces.",
        "evidence": ["export times out"], "link": "", "tags": ["engineering"],
        "status": "executed", "created_at": "2026-02-26T15:40:00Z",
        "tool_arguments": {"repository": "acme/backend", "title": "Export times out for large workspaces"},
        "tool_argument_labels": {},
        "execution_result": {"dry_run": False, "needs_auth": False, "server_id": "github",
                             "result": {"headline": "Created issue #127 in acme/backend",
                                        "fields": {"repository": "acme/backend",
                                                   "title": "Export times out for large workspaces"},
                                        "url": "https://github.example/acme/backend/issues/127"}},
    },
]


_STATUSES = {"pending", "approved", "executed", "failed", "rejected"}
_EDITABLE = {"task", "owner", "suggested_action", "suggested_tool", "context", "tags", "tool_arguments",
             "tool_argument_labels"}


def seed():
    return {"tasks": copy.deepcopy(_TASKS), "task_lookup_picks": {}, "issue_number": 128}


def _tool_name(task):
    tool = (task.get("suggested_tool") or "").strip()
    return "" if tool == "none" else tool


@route("GET", "/tasks")
def tasks(store, query, body):
    status = query.get("status")
    with store.lock:
        if status:
            chosen = [t for t in store.data["tasks"] if t["status"] == status]
        else:
            chosen = [t for t in store.data["tasks"] if t["status"] != "rejected"]
        return {"tasks": copy.deepcopy(chosen)}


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


def _execution(store, task):
    """The execution result of one call of the to-do's tool, and the status it leaves."""
    tool = _tool_name(task)
    arguments = dict(task.get("tool_arguments") or {})
    dry_run = store.data["config"]["execution"].get("dry_run", True) is not False
    if not tool:
        return "executed", {"dry_run": dry_run, "needs_auth": False, "server_id": "",
                            "result": {"headline": "Marked the to-do done", "fields": {}, "url": ""}}
    server_id = tool_servers.enabled_server_of_tool(store, tool)
    if server_id is None:
        return "failed", {"dry_run": dry_run, "needs_auth": False, "server_id": "",
                          "error": f"No enabled tool server offers {tool}.", "result": None}
    if dry_run:
        return "executed", {"dry_run": True, "needs_auth": False, "server_id": server_id,
                            "result": {"headline": f"Would call {tool}", "fields": arguments, "url": ""}}
    if server_id in tool_catalog.SIGN_IN_SERVERS and not tool_servers.signed_in(store, server_id):
        return "failed", {"dry_run": False, "needs_auth": True, "server_id": server_id,
                          "error": "The server asks you to sign in first.", "result": None}
    missing = tool_catalog.missing_required(tool, arguments)
    if missing:
        return "failed", {"dry_run": False, "needs_auth": False, "server_id": server_id,
                          "error": f"{tool} needs {', '.join(missing)}; review the arguments and retry.",
                          "result": None}
    store.data["issue_number"] += 1
    return "executed", {"dry_run": False, "needs_auth": False, "server_id": server_id,
                        "result": tool_catalog.live_outcome(tool, arguments, store.data["issue_number"])}


@route("POST", "/tasks/{}/execute")
def execute_task(store, task_id, query, body):
    with store.lock:
        task = store.find("tasks", task_id)
        if task["status"] != "approved":
            raise Conflict(f"to-do {task_id} is {task['status']}, not approved")
        task["status"], task["execution_result"] = _execution(store, task)
        return {"task": copy.deepcopy(task), "result": copy.deepcopy(task["execution_result"])}


@route("GET", "/tasks/{}/tool-schema")
def tool_schema(store, task_id, query, body):
    with store.lock:
        tool = _tool_name(store.find("tasks", task_id))
    definition = tool_catalog.tool(tool)
    if not definition or not definition["schema"]:
        return {"ok": False, "error": f"no schema known for {tool or 'this to-do'}"}
    return {"ok": True, "schema": copy.deepcopy(definition["schema"]), "tool": tool,
            "server_id": definition["server"]}


@route("POST", "/tasks/{}/prepare")
def prepare_arguments(store, task_id, query, body):
    with store.lock:
        task = store.find("tasks", task_id)
        tool = _tool_name(task)
        definition = tool_catalog.tool(tool)
        if not definition or not definition["schema"]:
            return {"ok": False, "error": f"no tool server offers {tool or 'a tool for this to-do'}"}
        arguments, missing, unverified, lookups = tool_catalog.draft_arguments(tool, task)
        task["tool_arguments"] = copy.deepcopy(arguments)
        task["tool_argument_labels"] = {}
        return {"ok": True, "tool": tool, "server_id": definition["server"], "arguments": arguments,
                "missing": missing, "unverified": unverified, "lookups": lookups,
                "schema": copy.deepcopy(definition["schema"])}


@route("POST", "/tasks/{}/field-options")
def field_options(store, task_id, query, body):
    name = field(body, "field")
    text = body.get("query") or ""
    if not isinstance(name, str) or not isinstance(text, str):
        raise BadRequest("field and query must be text")
    with store.lock:
        tool = _tool_name(store.find("tasks", task_id))
        usable = tool_catalog.lookup_tools(tool, name)
        picks = store.data["task_lookup_picks"]
        key = f"{task_id}\n{name}"
        if body.get("reset"):
            picks.pop(key, None)
        chosen = body.get("tool")
        if chosen:
            if chosen not in usable:
                raise BadRequest(f"{chosen} cannot search values for {name}")
            picks[key] = chosen
        lookup = picks.get(key) or (usable[0] if usable else None)
        reply = {"tool": lookup, "lookup_tools": usable, "manual": key in picks}
        if lookup is None:
            return dict(reply, ok=False, options=[], error=f"No lookup tool can search values for {name}.")
        server_id = tool_catalog.tool(tool)["server"]
        if server_id in tool_catalog.SIGN_IN_SERVERS and not tool_servers.signed_in(store, server_id):
            return dict(reply, ok=False, options=[], needs_auth=True, error="Sign in to the server to search it.")
        found = tool_catalog.candidates(tool, name, lookup, text)
        return dict(reply, ok=True, options=[{"value": value, "label": label} for value, label in found])


@route("PATCH", "/tasks/{}")
def edit_task(store, task_id, query, body):
    if not isinstance(body, dict):
        raise BadRequest("body must be an object")
    unknown = set(body) - _EDITABLE
    if unknown:
        raise BadRequest("fields cannot be edited: " + ", ".join(sorted(unknown)))
    if "tool_arguments" in body and not isinstance(body["tool_arguments"], (dict, type(None))):
        raise BadRequest("tool_arguments must be an object")
    with store.lock:
        task = store.find("tasks", task_id)
        task.update(copy.deepcopy(body))
        return {"task": copy.deepcopy(task)}


@route("DELETE", "/tasks/{}")
def delete_task(store, task_id, query, body):
    with store.lock:
        store.data["tasks"].remove(store.find("tasks", task_id))
        return {"ok": True}
