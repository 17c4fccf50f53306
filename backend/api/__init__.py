"""The stand-in backend's data API: every request the server core does not answer itself.

handle(method, path, headers, body) returns (status, headers, body_bytes), or None to
drop the connection without a reply.
"""

import json


def _json(status, value):
    body = json.dumps(value, separators=(",", ":")).encode("utf-8")
    return status, {"Content-Type": "application/json"}, body


def handle(method, path, headers, body):
    route = path.split("?", 1)[0]
    if method == "GET" and route == "/health":
        return _json(200, {"ok": True})
    return _json(404, {"detail": "Not Found"})
