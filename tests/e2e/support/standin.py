"""The stand-in backend over HTTP, at the address its runtime file records
({"host", "port", "token", "pid"}).

    status, headers, body = get(info, "/health", info["token"])   # token None: no header
"""

from __future__ import annotations

import urllib.error
import urllib.request


def get(info: dict, path: str, token: str | None) -> tuple[int, dict, bytes]:
    """GET `path` with `Authorization: Bearer <token>`; the status, headers and body, for
    error statuses too."""
    headers = {} if token is None else {"Authorization": f"Bearer {token}"}
    request = urllib.request.Request(f"http://{info['host']}:{info['port']}{path}", headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()
