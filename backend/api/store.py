"""The stand-in backend's shared state: one lock, one data dictionary, and long jobs.

Each area module (backend/api/areas/) keeps its own part of ``store.data`` under its own
keys, seeds it through its ``seed()`` and reads and changes it under ``store.lock``.
"""

import threading
import time
import uuid


class NotFound(Exception):
    pass


class BadRequest(Exception):
    pass


class Conflict(Exception):
    pass


class Unavailable(Exception):
    """Something the request needs is not running; answered as 503."""


class JobFailed(Exception):
    """Raised by a job's result function: the job ends with status "error"."""

    def __init__(self, error, code=None):
        super().__init__(error)
        self.error = error
        self.code = code


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class Store:
    def __init__(self, seeders=()):
        self.lock = threading.RLock()
        self.seeders = list(seeders)
        self.reset()

    def reset(self):
        with self.lock:
            data = {"jobs": {}, "next_id": 100}
            for seed in self.seeders:
                data.update(seed())
            self.data = data

    def new_id(self, prefix):
        with self.lock:
            self.data["next_id"] += 1
            return f"{prefix}-{self.data['next_id']}"

    def find(self, kind, item_id):
        """The item of the list ``data[kind]`` with this id, or NotFound."""
        with self.lock:
            for item in self.data[kind]:
                if item["id"] == item_id:
                    return item
        raise NotFound(f"{kind[:-1]} {item_id} not found")

    # jobs: polled through GET /jobs/{id} ------------------------------------

    def start_job(self, result, steps=2, on_done=None):
        """A job that reports progress for ``steps`` polls, then ``done`` with ``result``
        (a dict, or a function returning one, which may raise JobFailed to end the job
        with an error). ``on_done`` runs once when it finishes; ``fail_job`` ends it early."""
        with self.lock:
            job_id = uuid.uuid4().hex[:12]
            self.data["jobs"][job_id] = {"polls_left": steps, "result": result, "steps": steps, "on_done": on_done}
            return {"status": "running", "job_id": job_id}

    def job(self, job_id):
        with self.lock:
            job = self.data["jobs"].get(job_id)
            if job is None:
                raise NotFound(f"job {job_id} not found")
            if job.get("failed") is not None:
                return job["failed"]
            if job["polls_left"] > 0:
                job["polls_left"] -= 1
                done = job["steps"] - job["polls_left"]
                return {"status": "running", "progress": round(done / (job["steps"] + 1), 3)}
            if job["on_done"] is not None:
                job["on_done"]()
                job["on_done"] = None
            if callable(job["result"]):
                try:
                    job["result"] = job["result"]()
                except JobFailed as failure:
                    return self.fail_job(job_id, failure.error, failure.code)
            return dict({"status": "done", "progress": 1}, **job["result"])

    def fail_job(self, job_id, error, code=None):
        """End a job with status "error"; every later poll reads the same record."""
        with self.lock:
            record = {"status": "error", "error": error}
            if code is not None:
                record["code"] = code
            self.data["jobs"][job_id]["failed"] = record
            return record
