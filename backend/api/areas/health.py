"""GET /health."""

from backend.api.routes import route


@route("GET", "/health")
def health(store, query, body):
    return {"ok": True, "status": "ok", "version": "stand-in"}
