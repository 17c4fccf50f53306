"""/mcp/registry: a small listing in the shape of the public MCP registry's search."""

import copy

from backend.api.routes import route
from backend.api.store import BadRequest

_ENTRIES = [
    {"name": "io.github.acme-labs/filesystem", "title": "Filesystem", "version": "1.4.0",
     "description": "Read and write files in folders you choose.",
     "repository": "https://github.example/acme-labs/filesystem-mcp", "website": "",
     "config": {"name": "Filesystem", "transport": "stdio", "command": "npx",
                "args": ["-y", "@acme-labs/mcp-filesystem", "/home/me/Shared Notes"], "env": {}, "url": None,
                "headers": {}, "enabled": True},
     "unsupported": "", "requires": []},
    {"name": "com.example.tickets/tracker", "title": "Ticket Tracker", "version": "2.0.1",
     "description": "Create and search tickets in the hosted tracker.",
     "repository": "", "website": "https://tickets.example.com/mcp",
     "config": {"name": "Ticket Tracker", "transport": "http", "command": None, "args": [], "env": {},
                "url": "https://mcp.tickets.example.com/mcp", "headers": {"Authorization": ""}, "enabled": True},
     "unsupported": "", "requires": ["headers.Authorization"]},
    {"name": "weather-tools/forecast", "title": "Forecast", "version": "",
     "description": "Weather forecasts for meeting locations.",
     "repository": "https://github.example/weather-tools/forecast", "website": "",
     "config": {"name": "Forecast", "transport": "stdio", "command": "uvx", "args": ["forecast-mcp"],
                "env": {"FORECAST_API_KEY": ""}, "url": None, "headers": {}, "enabled": True},
     "unsupported": "", "requires": ["env.FORECAST_API_KEY"]},
    {"name": "org.example.docs/search", "title": "Docs Search", "version": "0.9.0",
     "description": "Full-text search over the team wiki.",
     "repository": "", "website": "https://docs.example.org/mcp",
     "config": None, "unsupported": "runs only as a container image", "requires": []},
    {"name": "io.github.acme-labs/chat-bridge", "title": "Chat Bridge", "version": "0.3.2",
     "description": "Post messages to team chat channels.",
     "repository": "https://github.example/acme-labs/chat-bridge", "website": "",
     "config": {"name": "Chat Bridge", "transport": "stdio", "command": "node",
                "args": ["chat-bridge.js", "--channel", "#general"], "env": {"CHAT_TOKEN": ""}, "url": None,
                "headers": {}, "enabled": True},
     "unsupported": "", "requires": ["env.CHAT_TOKEN"]},
]


@route("GET", "/mcp/registry")
def search_registry(store, query, body):
    text = query.get("search", "").strip().lower()
    try:
        limit = int(query.get("limit", "20"))
    except ValueError:
        raise BadRequest("limit must be a number") from None
    found = [entry for entry in _ENTRIES
             if not text or any(text in entry[key].lower() for key in ("name", "title", "description"))]
    return {"ok": True, "servers": copy.deepcopy(found[:max(limit, 0)])}
