"""/models/download: fetching a speech-recognition model ahead of the first recording.

A download takes ``STANDIN_SPEECH_DOWNLOAD_SECONDS`` (default 3) and is then cached for
the life of the process; ``STANDIN_SPEECH_DOWNLOAD_ERROR`` makes it fail with that text.
"""

import os
import time

from backend.api.areas.speech_engines import check_engine
from backend.api.routes import route
from backend.api.store import BadRequest

SIZES_MB = {"small.en": 466, "base.en": 142, "medium.en": 1533, "large-v3": 3094}


def _seconds():
    try:
        return max(0.0, float(os.environ.get("STANDIN_SPEECH_DOWNLOAD_SECONDS", "3")))
    except ValueError:
        return 3.0


@route("POST", "/models/download")
def download(store, query, body):
    engine_id, model = check_engine(body if isinstance(body, dict) else {})
    key = f"{engine_id}/{model}"
    with store.lock:
        downloads = store.data["speech_downloads"]
        if key not in downloads or downloads[key].get("error"):
            downloads[key] = {"started": time.monotonic(), "seconds": _seconds(),
                              "error": os.environ.get("STANDIN_SPEECH_DOWNLOAD_ERROR", "")}
    return {"ok": True}


@route("GET", "/models/download/status")
def download_status(store, query, body):
    engine_id, model = query.get("engine", ""), query.get("model", "")
    if not engine_id or not model:
        raise BadRequest("model and engine are required")
    total = SIZES_MB.get(model, 500)
    with store.lock:
        job = store.data["speech_downloads"].get(f"{engine_id}/{model}")
    if job is None:
        return {"status": "idle", "downloaded_mb": 0, "total_mb": total, "cached": False}
    share = min(1.0, (time.monotonic() - job["started"]) / job["seconds"]) if job["seconds"] else 1.0
    if share < 1.0:
        return {"status": "downloading", "downloaded_mb": round(total * share, 1), "total_mb": total, "cached": False}
    if job["error"]:
        return {"status": "error", "downloaded_mb": round(total * 0.4, 1), "total_mb": total, "cached": False,
                "error": job["error"]}
    return {"status": "done", "downloaded_mb": total, "total_mb": total, "cached": True}
