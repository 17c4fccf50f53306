"""/recording: the recorder's status."""

from backend.api.routes import route


@route("GET", "/recording/status")
def recording_status(store, query, body):
    return {"recording": False, "state": "idle", "events": [], "ev": 0}
