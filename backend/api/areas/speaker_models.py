"""POST /diarization/models/download: the speaker-separation models, fetched once as a job.

``STANDIN_DIARIZATION_DOWNLOAD_ERROR`` makes the job fail with that text."""

import os

from backend.api.areas import config
from backend.api.routes import route
from backend.api.store import JobFailed


@route("POST", "/diarization/models/download")
def download_speaker_models(store, query, body):
    error = os.environ.get("STANDIN_DIARIZATION_DOWNLOAD_ERROR", "")

    def finish():
        if error:
            raise JobFailed(error)
        with store.lock:
            config.section(store, "storage")["diarization_available"]["models_ready"] = True
        return {"ok": True}

    return store.start_job(finish, steps=2)
