"""GET /jobs/{id}: the progress and outcome of a long job (see Store.start_job)."""

from backend.api.routes import route


@route("GET", "/jobs/{}")
def job(store, job_id, query, body):
    return store.job(job_id)
