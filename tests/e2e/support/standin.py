"""The stand-in backend over HTTP, at the address its runtime file records
({"host", "port", "token", "pid"}).

    status, headers, body = get(info, "/health", info["token"])   # token None: no header
    standin = StandinClient(session.data_dir)                     # data and control paths
"""

from __future__ import annotations

import json
import urllib.error
import urllib.request
from pathlib import Path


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


class StandinClient:
    """The stand-in's data and control paths (/__standin/…) for a started shell, with the
    address and token of the runtime file in its data folder.

        standin = StandinClient(session.data_dir)
        standin.call("POST", "/__standin/recording", {"notes": [...]})
        since = standin.last_seq(); …; standin.requested(since)   # ["GET /notes", …]
    """

    def __init__(self, data_dir):
        from support.harness import wait_until

        path = Path(data_dir) / "backend-runtime.json"
        self.info = wait_until(lambda: path.exists() and json.loads(path.read_text()), timeout=30,
                               what="backend-runtime.json")

    def raw(self, path: str, method: str = "GET", body=None) -> bytes:
        """The reply's body as sent; raises urllib's HTTPError on an error status."""
        request = urllib.request.Request(
            f"http://{self.info['host']}:{self.info['port']}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.info["token"], "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.read()

    def call(self, method: str, path: str, body=None):
        """The reply's JSON (None for an empty body); raises urllib's HTTPError on an error status."""
        return json.loads(self.raw(path, method, body) or b"null")

    def journal(self, since: int = 0) -> list[dict]:
        return self.call("GET", f"/__standin/journal?since={since}")["requests"]

    def requested(self, since: int = 0) -> list[str]:
        """"METHOD path" of every request after sequence number `since`."""
        return [f"{r['method']} {r['path']}" for r in self.journal(since)]

    def last_seq(self) -> int:
        requests = self.journal()
        return requests[-1]["seq"] if requests else 0

    def add_rule(self, rule: dict) -> None:
        """Adds a fault rule ({"path", "status", "body", "delay_ms", "drop", "times", …})."""
        self.call("POST", "/__standin/rules", rule)

    def clear_rules(self) -> None:
        self.call("DELETE", "/__standin/rules")
