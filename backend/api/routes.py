"""Routing of the stand-in's data API: area modules register their paths with ``route``.

A handler is called as ``fn(store, *path_segments, query=..., body=...)`` and returns a
JSON-ready value (or None for an empty body); raising NotFound, BadRequest, Conflict or
Unavailable answers 404, 400, 409 or 503 with ``{"detail": ...}``. A path without
placeholders is tried before every pattern, so ``/config/provider-auth`` wins over
``/config/{}`` whatever the order in which the areas were imported.

Areas may also offer test controls under ``/__standin/`` with ``control(method, action)``;
a control handler is called as ``fn(store, query=..., body=...)``.
"""

import re
from urllib.parse import parse_qs, unquote

from backend.api.store import BadRequest, Conflict, NotFound, Unavailable

_SEGMENT = r"([^/]+)"
_ROUTES = []
_CONTROLS = {}


def route(method, pattern):
    compiled = re.compile("^" + pattern.replace("{}", _SEGMENT) + "$")

    def register(fn):
        entry = (method, compiled, fn)
        if "{}" in pattern:
            _ROUTES.append(entry)
        else:
            _ROUTES.insert(sum(1 for _, p, _ in _ROUTES if p.groups == 0), entry)
        return fn

    return register


def control(method, action):
    def register(fn):
        _CONTROLS[(method, action)] = fn
        return fn

    return register


def dispatch_control(store, method, action, query, body):
    """(status, value) of an area's control, or None when no area offers it."""
    fn = _CONTROLS.get((method, action))
    if fn is None:
        return None
    try:
        return 200, fn(store, query=query, body=body)
    except NotFound as error:
        return 404, {"detail": str(error)}
    except BadRequest as error:
        return 400, {"detail": str(error)}
    except Conflict as error:
        return 409, {"detail": str(error)}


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
        except Conflict as error:
            return 409, {"detail": str(error)}
        except Unavailable as error:
            return 503, {"detail": str(error)}
    if matched_path:
        return 405, {"detail": "Method Not Allowed"}
    return 404, {"detail": "Not Found"}


def parse_query(text):
    return {key: values[-1] for key, values in parse_qs(text, keep_blank_values=True).items()}


def field(body, name):
    if not isinstance(body, dict) or name not in body:
        raise BadRequest(f"missing field {name}")
    return body[name]
