"""The stand-in backend's data API: every request the server core does not answer itself.

handle(method, path, headers, body) returns (status, headers, body_bytes), or None to
drop the connection without a reply. Every request is written to the journal first;
scripted rules (see backend/README.md) can then delay it, answer it or drop it, and
otherwise the data API answers it from its seeded, stateful store. Paths under
/__standin/ control the fixture and are neither journaled nor scripted.
"""

import json

from backend.api import routes
from backend.api.areas import seeders
from backend.api.control import Control, RuleError, apply_rule
from backend.api.store import Store

CONTROL_PREFIX = "/__standin/"

control = Control()
store = Store(seeders())
control.load_rules_from_environment()


def _json(status, value):
    if value is None:
        return status, {}, b""
    body = json.dumps(value, separators=(",", ":")).encode("utf-8")
    return status, {"Content-Type": "application/json"}, body


def _parse_body(body):
    if not body:
        return None
    return json.loads(body.decode("utf-8"))


def _control(method, route, query, body):
    action = route[len(CONTROL_PREFIX):]
    try:
        value = _parse_body(body)
    except ValueError as error:
        return _json(400, {"detail": f"body is not JSON: {error}"})
    if action == "journal" and method == "GET":
        try:
            since = int(query.get("since", "0"))
        except ValueError:
            return _json(400, {"detail": "since must be a number"})
        return _json(200, {"requests": control.journal(since)})
    if action == "journal" and method == "DELETE":
        control.clear_journal()
        return _json(200, {"ok": True})
    if action == "rules" and method == "GET":
        return _json(200, {"rules": control.rules()})
    if action == "rules" and method == "POST":
        try:
            rules = value if isinstance(value, list) else [value]
            return _json(200, {"ids": [control.add_rule(rule) for rule in rules]})
        except RuleError as error:
            return _json(400, {"detail": str(error)})
    if action == "rules" and method == "DELETE":
        control.clear_rules()
        return _json(200, {"ok": True})
    if action.startswith("rules/") and method == "DELETE":
        try:
            removed = control.remove_rule(int(action[len("rules/"):]))
        except ValueError:
            removed = False
        return _json(200 if removed else 404, {"ok": removed})
    if action == "reset" and method == "POST":
        store.reset()
        control.clear_rules()
        control.clear_journal()
        return _json(200, {"ok": True})
    answered = routes.dispatch_control(store, method, action, query, value)
    if answered is not None:
        return _json(*answered)
    return _json(404, {"detail": "unknown control request"})


def handle(method, path, headers, body):
    method = method.upper()
    route, _, query_text = path.partition("?")
    query = routes.parse_query(query_text)
    if route.startswith(CONTROL_PREFIX):
        return _control(method, route, query, body)

    control.record(method, path, headers, body)
    rule = control.take_rule(method, route)
    if rule is not None and not rule.get("applied"):
        scripted = apply_rule(rule)
        if scripted is not None:
            return _scripted(scripted)

    try:
        value = _parse_body(body)
    except ValueError as error:
        return _json(400, {"detail": f"body is not JSON: {error}"})
    status, reply = routes.dispatch(store, method, route, query, value)
    if rule is not None and rule.get("applied"):
        # Handled, and then the call fails all the same.
        return _scripted(apply_rule(rule))
    return _json(status, reply)


def _scripted(scripted):
    if scripted[0] == "drop":
        return None
    _, status, reply_headers, payload = scripted
    return status, reply_headers, payload
