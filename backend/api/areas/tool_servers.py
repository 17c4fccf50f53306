"""/config/mcp: tool servers (MCP), their discovered tools and their browser sign-in.

Sign-in: POST /config/mcp/auth/start hands out an authorization page; the user's browser
would come back to GET /mcp/oauth/callback?state=...&code=... (or &error=...), which tests
call in its place; until then GET /config/mcp/auth/status?id= answers "pending".
"""

import copy
import uuid

from backend.api.areas import tool_catalog
from backend.api.routes import route
from backend.api.store import BadRequest

_SERVERS = [
    {"id": "github", "name": "GitHub", "transport": "http", "command": None, "args": [], "env": {},
     "url": "https://mcp.github.example/mcp", "headers": {"X-Client": "tessavo-desktop"}, "enabled": True},
    # An argument holding a blank and environment values holding commas: saved back unchanged.
    {"id": "mail", "name": "Mail", "transport": "stdio", "command": "npx",
     "args": ["-y", "@acme/mail-mcp", "--profile", "Work Inbox"],
     "env": {"MAIL_ACCOUNTS": "work,personal", "MAIL_TOKEN": "tok-3f9a-live"}, "url": None, "headers": {},
     "enabled": True},
]


def seed():
    return {"mcp": {
        "servers": copy.deepcopy(_SERVERS),
        "tools": {"mail": tool_catalog.tools_of("mail")},
        "tokens": set(),
        "flows": {},        # state -> {server_id, status, error}
        "latest_flow": {},  # server id -> state
        "token_backend": "keyring",
    }}


def _mcp(store):
    return store.data["mcp"]


def signed_in(store, server_id):
    with store.lock:
        return server_id in _mcp(store)["tokens"]


def enabled_server_of_tool(store, tool_name):
    """The id of the enabled server offering this tool, or None."""
    definition = tool_catalog.tool(tool_name)
    if definition is None:
        return None
    with store.lock:
        for server in _mcp(store)["servers"]:
            if server["id"] == definition["server"] and server.get("enabled", True):
                return server["id"]
    return None


def _overview(store):
    mcp = _mcp(store)
    return {
        "servers": copy.deepcopy(mcp["servers"]),
        "tools": copy.deepcopy(mcp["tools"]),
        "authenticated": {server["id"]: server["id"] in mcp["tokens"] for server in mcp["servers"]},
        "token_backend": mcp["token_backend"],
    }


def _checked_server(value):
    if not isinstance(value, dict):
        raise BadRequest("a server is an object")
    if not isinstance(value.get("id"), str) or not value["id"]:
        raise BadRequest("a server needs an id")
    if value.get("transport") not in ("stdio", "http"):
        raise BadRequest("transport must be stdio or http")
    for key in ("env", "headers"):
        pairs = value.get(key) or {}
        if not isinstance(pairs, dict) or not all(isinstance(v, str) for v in pairs.values()):
            raise BadRequest(f"{key} must map names to text")
    args = value.get("args") or []
    if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
        raise BadRequest("args must be a list of text")
    return copy.deepcopy(value)


@route("GET", "/config/mcp")
def get_mcp(store, query, body):
    with store.lock:
        return _overview(store)


@route("PUT", "/config/mcp")
def put_mcp(store, query, body):
    if not isinstance(body, dict) or not isinstance(body.get("servers"), list):
        raise BadRequest("body must hold a servers list")
    servers = [_checked_server(server) for server in body["servers"]]
    with store.lock:
        mcp = _mcp(store)
        mcp["servers"] = servers
        kept = {server["id"] for server in servers}
        mcp["tools"] = {sid: tools for sid, tools in mcp["tools"].items() if sid in kept}
        return _overview(store)


@route("POST", "/config/mcp/discover")
def discover(store, query, body):
    server = _checked_server(body)
    if server["transport"] == "stdio" and not server.get("command"):
        return {"ok": False, "error": "no command to start"}
    if server["transport"] == "http" and not server.get("url"):
        return {"ok": False, "error": "no URL to connect to"}
    with store.lock:
        if server["id"] in tool_catalog.SIGN_IN_SERVERS and server["id"] not in _mcp(store)["tokens"]:
            return {"ok": False, "needs_auth": True, "error": "401 Unauthorized"}
        tools = tool_catalog.discovered_tools(server)
        _mcp(store)["tools"][server["id"]] = tools
        return {"ok": True, "tools": copy.deepcopy(tools)}


@route("POST", "/config/mcp/auth/start")
def auth_start(store, query, body):
    server = _checked_server(body)
    if server["transport"] != "http" or not server.get("url"):
        return {"ok": False, "error": "this server does not sign in through a browser"}
    state = uuid.uuid4().hex
    with store.lock:
        mcp = _mcp(store)
        mcp["flows"][state] = {"server_id": server["id"], "status": "pending", "error": ""}
        mcp["latest_flow"][server["id"]] = state
    return {"ok": True, "authorize_url": f"https://login.github.example/oauth/authorize?client_id=tessavo-desktop&state={state}"}


@route("GET", "/config/mcp/auth/status")
def auth_status(store, query, body):
    server_id = query.get("id", "")
    with store.lock:
        mcp = _mcp(store)
        flow = mcp["flows"].get(mcp["latest_flow"].get(server_id, ""))
        if flow is None:
            return {"status": "none"}
        if flow["status"] == "ok":
            return {"status": "ok", "tools": copy.deepcopy(mcp["tools"].get(server_id, []))}
        if flow["status"] == "error":
            return {"status": "error", "error": flow["error"]}
        return {"status": "pending"}


@route("GET", "/mcp/oauth/callback")
def auth_callback(store, query, body):
    with store.lock:
        mcp = _mcp(store)
        flow = mcp["flows"].get(query.get("state", ""))
        if flow is None or flow["status"] != "pending":
            raise BadRequest("unknown or finished sign-in")
        if query.get("error"):
            flow.update(status="error", error=query["error"])
            return {"ok": False}
        server_id = flow["server_id"]
        mcp["tokens"].add(server_id)
        server = next((s for s in mcp["servers"] if s["id"] == server_id), {"id": server_id})
        mcp["tools"][server_id] = tool_catalog.discovered_tools(server)
        flow["status"] = "ok"
        return {"ok": True}


@route("POST", "/config/mcp/auth/logout")
def auth_logout(store, query, body):
    server = _checked_server(body)
    with store.lock:
        mcp = _mcp(store)
        mcp["tokens"].discard(server["id"])
        mcp["tools"].pop(server["id"], None)
        return {"ok": True}
