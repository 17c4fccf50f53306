"""The stand-in backend's data API: the paths the page uses, with their reply shapes."""

import re
from urllib.parse import parse_qs, unquote

from backend.api.store import BadRequest, NotFound

_SEGMENT = r"([^/]+)"
_ROUTES = []


def route(method, pattern):
    compiled = re.compile("^" + pattern.replace("{}", _SEGMENT) + "$")

    def register(fn):
        _ROUTES.append((method, compiled, fn))
        return fn

    return register


def dispatch(store, method, route_path, query, body):
    """(status, value) for a request, value being JSON-ready or None for an empty body."""
    matched_path = False
    for verb, pattern, fn in _ROUTES:
        match = pattern.match(route_path)
        if not match:
            continue
        matched_path = True
        if verb != method:
            continue
        args = [unquote(group) for group in match.groups()]
        try:
            return 200, fn(store, *args, query=query, body=body)
        except NotFound as error:
            return 404, {"detail": str(error)}
        except BadRequest as error:
            return 400, {"detail": str(error)}
    if matched_path:
        return 405, {"detail": "Method Not Allowed"}
    return 404, {"detail": "Not Found"}


def parse_query(text):
    return {key: values[-1] for key, values in parse_qs(text, keep_blank_values=True).items()}


def _field(body, name):
    if not isinstance(body, dict) or name not in body:
        raise BadRequest(f"missing field {name}")
    return body[name]


@route("GET", "/health")
def health(store, query, body):
    return {"ok": True, "status": "ok", "version": "stand-in"}


@route("GET", "/sessions")
def sessions(store, query, body):
    return store.sessions()


@route("GET", "/sessions/trash")
def sessions_trash(store, query, body):
    return store.trash()


@route("DELETE", "/sessions/trash")
def empty_sessions_trash(store, query, body):
    return store.empty_trash()


@route("DELETE", "/sessions/trash/{}")
def purge_session(store, session_id, query, body):
    return store.purge_session(session_id)


@route("POST", "/sessions/{}/restore")
def restore_session(store, session_id, query, body):
    return store.restore_session(session_id)


@route("GET", "/sessions/{}/transcript")
def transcript(store, session_id, query, body):
    return store.transcript(session_id)


@route("POST", "/sessions/{}/label")
def label_session(store, session_id, query, body):
    return store.label_session(session_id, _field(body, "label"))


@route("POST", "/sessions/{}/speakers")
def name_speakers(store, session_id, query, body):
    return store.name_speakers(session_id, _field(body, "names"))


@route("POST", "/sessions/{}/summarize")
def summarize(store, session_id, query, body):
    return store.start_summary(session_id, body)


@route("DELETE", "/sessions/{}")
def trash_session(store, session_id, query, body):
    return store.trash_session(session_id)


@route("GET", "/jobs/{}")
def job(store, job_id, query, body):
    return store.job(job_id)


@route("GET", "/notes")
def notes(store, query, body):
    return store.notes()


@route("DELETE", "/notes")
def clear_notes(store, query, body):
    return store.clear_notes()


@route("DELETE", "/notes/{}")
def delete_note(store, note_id, query, body):
    return store.delete_note(note_id)


@route("GET", "/people")
def people(store, query, body):
    return store.people()


@route("POST", "/people/merge")
def merge_people(store, query, body):
    return store.merge_people(_field(body, "keep_id"), _field(body, "drop_id"))


@route("POST", "/people/{}/rename")
def rename_person(store, person_id, query, body):
    return store.rename_person(person_id, _field(body, "name"))


@route("DELETE", "/people/{}")
def forget_person(store, person_id, query, body):
    return store.forget_person(person_id)


@route("GET", "/tasks")
def tasks(store, query, body):
    return store.tasks(query.get("status"))


@route("POST", "/tasks/archive/clear")
def clear_task_archive(store, query, body):
    return store.clear_task_archive()


@route("POST", "/tasks/{}/status")
def task_status(store, task_id, query, body):
    return store.set_task_status(task_id, _field(body, "status"))


@route("POST", "/tasks/{}/execute")
def execute_task(store, task_id, query, body):
    return store.execute_task(task_id)


@route("PATCH", "/tasks/{}")
def edit_task(store, task_id, query, body):
    return store.edit_task(task_id, body)


@route("DELETE", "/tasks/{}")
def delete_task(store, task_id, query, body):
    return store.delete_task(task_id)


@route("GET", "/config/{}")
def config_section(store, name, query, body):
    return store.config_section(name)


@route("PUT", "/config/{}")
def put_config_section(store, name, query, body):
    return store.put_config_section(name, body)


@route("POST", "/diagnostics/log")
def diagnostics_log(store, query, body):
    return store.add_log_entries(body)


@route("GET", "/diagnostics/logs")
def diagnostics_logs(store, query, body):
    try:
        limit = max(1, min(1000, int(query.get("limit", "200"))))
    except ValueError:
        raise BadRequest("limit must be a number")
    return store.log_entries(limit)


@route("GET", "/metrics")
def metrics(store, query, body):
    return store.metrics()


@route("GET", "/recording/status")
def recording_status(store, query, body):
    return {"recording": False, "state": "idle", "events": [], "ev": 0}
