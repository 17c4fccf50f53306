"""The stand-in backend's data API and its test control, called the way server.py calls it."""

import json
import time

import pytest

from backend import api


def call(method, path, body=None, headers=None):
    raw = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    answer = api.handle(method, path, headers or {"Authorization": "Bearer t"}, raw)
    if answer is None:
        return None
    status, reply_headers, payload = answer
    value = json.loads(payload) if reply_headers.get("Content-Type") == "application/json" and payload else payload.decode()
    return status, value


@pytest.fixture(autouse=True)
def fresh():
    assert call("POST", "/__standin/reset")[0] == 200
    yield
    call("POST", "/__standin/reset")


@pytest.mark.parametrize("path, key, check", [
    ("/health", "ok", lambda v: v is True),
    ("/sessions", "sessions", lambda v: len(v) >= 3 and all("id" in s and "meta" in s for s in v)),
    ("/sessions", "storage", lambda v: v["total_bytes"] >= v["audio_bytes"] > 0),
    ("/sessions/trash", "retention_days", lambda v: v == 30),
    ("/notes", "notes", lambda v: {"id", "label", "category", "at", "text", "raw"} <= set(v[0])),
    ("/people", "people", lambda v: {"id", "name", "samples"} <= set(v[0])),
    ("/tasks", "tasks", lambda v: v and all(t["status"] != "rejected" for t in v)),
    ("/tasks?status=rejected", "tasks", lambda v: v and all(t["status"] == "rejected" for t in v)),
    ("/config/llm", "provider", lambda v: isinstance(v, str)),
    ("/metrics", "disk", lambda v: "free_bytes" in v),
    # Only the stand-in's own lines, which grow with time.
    ("/diagnostics/logs", "entries", lambda v: all(e["source"] == "python" for e in v)),
])
def test_seeded_shapes(path, key, check):
    status, value = call("GET", path)
    assert status == 200
    assert check(value[key])


def test_transcripts_have_several_speakers_in_the_page_format():
    status, value = call("GET", "/sessions/20260302-093000/transcript")
    assert status == 200
    lines = [line for line in value["text"].splitlines() if line]
    speakers = {line.split("] ", 1)[1].split(":", 1)[0] for line in lines}
    assert {"You", "Others", "Speaker 1", "Speaker 2"} <= speakers
    assert all(line.startswith("[") and line[9] == "]" for line in lines)


@pytest.mark.parametrize("method, path, body, then_path, check", [
    ("POST", "/sessions/20260301-141500/label", {"label": "  Pricing  "}, "/sessions",
     lambda v: next(s for s in v["sessions"] if s["id"] == "20260301-141500")["label"] == "Pricing"),
    ("DELETE", "/sessions/20260227-160000", None, "/sessions/trash",
     lambda v: v["trash"][0]["id"] == "20260227-160000" and "deleted_at" in v["trash"][0]),
    ("POST", "/sessions/20260220-110000/restore", None, "/sessions",
     lambda v: v["sessions"][0]["id"] == "20260220-110000"),
    ("DELETE", "/notes/n-1", None, "/notes", lambda v: [n["id"] for n in v["notes"]] == ["n-2"]),
    ("POST", "/people/merge", {"keep_id": "p-1", "drop_id": "p-2"}, "/people",
     lambda v: [(p["id"], p["samples"]) for p in v["people"]] == [("p-1", 6), ("p-3", 1)]),
    ("POST", "/tasks/t-1/status", {"status": "approved"}, "/tasks",
     lambda v: next(t for t in v["tasks"] if t["id"] == "t-1")["status"] == "approved"),
    ("POST", "/tasks/t-1/status", {"status": "rejected"}, "/tasks?status=rejected",
     lambda v: {t["id"] for t in v["tasks"]} == {"t-1", "t-4"}),
    ("POST", "/tasks/archive/clear", None, "/tasks?status=rejected", lambda v: v["tasks"] == []),
    ("PUT", "/config/storage", {"save_recordings": False}, "/config/storage",
     lambda v: v["save_recordings"] is False and v["save_transcripts"] is True),
    ("POST", "/diagnostics/log", {"entries": [{"event": "window_error", "level": "error", "fields": {"error": "x"}}]},
     "/diagnostics/logs?source=frontend", lambda v: [e["event"] for e in v["entries"]] == ["window_error"]),
])
def test_changes_are_kept_within_the_run(method, path, body, then_path, check):
    status, _ = call(method, path, body)
    assert status == 200
    status, value = call("GET", then_path)
    assert status == 200 and check(value)


def test_reset_restores_the_seed():
    call("DELETE", "/notes")
    assert call("GET", "/notes")[1]["notes"] == []
    call("POST", "/__standin/reset")
    assert len(call("GET", "/notes")[1]["notes"]) == 2


@pytest.mark.parametrize("method, path, body, status", [
    ("GET", "/sessions/nope/transcript", None, 404),
    ("GET", "/no/such/path", None, 404),
    ("PATCH", "/sessions", None, 405),
    ("POST", "/sessions/20260302-093000/label", {"wrong": 1}, 400),
    ("POST", "/tasks/t-1/status", {"status": "done"}, 400),
    ("PATCH", "/tasks/t-1", {"status": "executed"}, 400),
    ("POST", "/people/p-1/rename", {"name": "  "}, 400),
    ("POST", "/people/merge", {"keep_id": "p-1", "drop_id": "p-1"}, 400),
    ("POST", "/diagnostics/log", {"entries": "x"}, 400),
    ("POST", "/notes", b"{not json", 400),
])
def test_bad_requests_get_clear_errors(method, path, body, status):
    got, value = call(method, path, body)
    assert got == status
    assert isinstance(value["detail"], str) and value["detail"]


def test_encoded_ids_are_one_segment():
    assert call("POST", "/people/p-1/rename", {"name": "Priya R."})[0] == 200
    status, value = call("GET", "/sessions/..%2Fconfig/transcript")
    assert status == 404 and "../config" in value["detail"]


def test_jobs_run_then_finish_with_their_result():
    status, started = call("POST", "/sessions/20260301-141500/summarize")
    assert status == 200 and started["status"] == "running" and started["job_id"]
    records = [call("GET", f"/jobs/{started['job_id']}")[1] for _ in range(3)]
    assert [r["status"] for r in records] == ["running", "running", "done"]
    assert records[0]["progress"] < records[1]["progress"] < 1
    assert records[2]["summary"]["text"].startswith("## Pricing review")
    assert call("GET", "/jobs/unknown")[0] == 404


@pytest.mark.parametrize("rule, request_, expected", [
    ({"path": "/health", "status": 503, "body": "starting"}, ("GET", "/health"), (503, "starting")),
    ({"path": "/health", "status": 500, "body": {"detail": "x"}}, ("GET", "/health"), (500, {"detail": "x"})),
    ({"path": "/health", "method": "POST", "status": 500}, ("GET", "/health"), (200, None)),
    ({"path": "/sessions/*", "status": 418}, ("GET", "/sessions/a/transcript"), (418, "")),
    ({"path": "/sessions/*", "status": 418}, ("GET", "/sessions"), (200, None)),
    ({"path": "/tasks", "status": 502}, ("GET", "/tasks?status=rejected"), (502, "")),
    ({"path": "/health", "drop": True}, ("GET", "/health"), None),
])
def test_rules_script_answers(rule, request_, expected):
    assert call("POST", "/__standin/rules", rule)[0] == 200
    got = call(*request_)
    if expected is None:
        assert got is None
    elif expected[1] is None:
        assert got[0] == expected[0]
    else:
        assert got == expected


@pytest.mark.parametrize("rule, expected", [
    ({"status": 500, "body": "reply lost"}, (500, "reply lost")),
    ({"drop": True}, None),
])
def test_an_applied_rule_takes_the_write_and_still_fails_its_call(rule, expected):
    before = call("GET", "/config/execution")[1]["dry_run"]
    assert call("POST", "/__standin/rules", {"path": "/config/execution", "method": "PUT", "applied": True, **rule})[0] == 200
    assert call("PUT", "/config/execution", {"dry_run": not before}) == expected
    assert call("GET", "/config/execution") == (200, {"dry_run": not before})


def test_rule_times_and_newest_first():
    call("POST", "/__standin/rules", [{"path": "/health", "status": 500}, {"path": "/health", "status": 503, "times": 2}])
    assert [call("GET", "/health")[0] for _ in range(4)] == [503, 503, 500, 500]
    call("DELETE", "/__standin/rules")
    assert call("GET", "/health")[0] == 200


def test_delay_then_normal_answer():
    call("POST", "/__standin/rules", {"path": "/sessions", "delay_ms": 300})
    started = time.monotonic()
    status, value = call("GET", "/sessions")
    assert status == 200 and value["sessions"]
    assert time.monotonic() - started >= 0.3


@pytest.mark.parametrize("rule", [
    {"status": 500},
    {"path": "health", "status": 500},
    {"path": "/x"},
    {"path": "/x", "status": 99},
    {"path": "/x", "delay_ms": -1},
    {"path": "/x", "status": 500, "colour": "red"},
    {"path": "/x", "status": 500, "applied": 1},
    {"path": "/x", "delay_ms": 10, "applied": True},
])
def test_invalid_rules_are_refused(rule):
    status, value = call("POST", "/__standin/rules", rule)
    assert status == 400 and value["detail"]


def test_journal_records_every_request_but_control():
    call("POST", "/__standin/rules", {"path": "/health", "drop": True, "times": 1})
    call("GET", "/health", headers={"Authorization": "Bearer abc", "X-Probe": "1"})
    call("POST", "/notes/x", {"a": "é"})
    status, value = call("GET", "/__standin/journal")
    assert status == 200
    got = [(r["method"], r["path"], r["headers"].get("Authorization"), r["body"]) for r in value["requests"]]
    assert got == [("GET", "/health", "Bearer abc", ""), ("POST", "/notes/x", "Bearer t", '{"a": "\\u00e9"}')]
    last = value["requests"][-1]["seq"]
    call("GET", "/people")
    assert [r["path"] for r in call("GET", f"/__standin/journal?since={last}")[1]["requests"]] == ["/people"]
