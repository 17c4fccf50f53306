"""The stand-in's diagnostics area: settings, the growing merged feed, the bundle."""

import json
import zipfile

import pytest

from backend import api, server
from backend.api.tests.test_fixture import call


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    monkeypatch.delenv("TESSAVO_LOG_DIR", raising=False)
    assert call("POST", "/__standin/reset")[0] == 200
    yield
    call("POST", "/__standin/reset")


def age_feed(seconds):
    """Pretends the stand-in has been running `seconds` longer."""
    with api.store.lock:
        api.store.data["log_clock"] -= seconds


def test_settings_start_with_the_defaults():
    status, value = call("GET", "/config/diagnostics")
    assert status == 200
    assert value == {"usage_stats_enabled": False, "crash_prompt_enabled": True, "verbose": False,
                     "retention_days": 14, "consented_at": None, "logs_dir": ""}


def test_consent_is_stamped_when_given_and_forgotten_when_taken_back():
    status, value = call("PUT", "/config/diagnostics", {"usage_stats_enabled": True, "retention_days": 30})
    assert status == 200 and value["retention_days"] == 30
    stamp = value["consented_at"]
    assert stamp.endswith("Z") and len(stamp) == 24
    assert call("PUT", "/config/diagnostics", {"usage_stats_enabled": True})[1]["consented_at"] == stamp
    assert call("PUT", "/config/diagnostics", {"usage_stats_enabled": False})[1]["consented_at"] is None


@pytest.mark.parametrize("body", [
    {"retention_days": 0}, {"retention_days": 91}, {"retention_days": "7"}, {"retention_days": 2.5},
    {"verbose": "yes"}, {"crash_prompt_enabled": None}, [],
])
def test_bad_settings_are_refused_and_change_nothing(body):
    status, value = call("PUT", "/config/diagnostics", body)
    assert status == 400 and value["detail"]
    assert call("GET", "/config/diagnostics")[1]["retention_days"] == 14


def test_the_plain_path_wins_over_the_section_pattern():
    assert call("POST", "/config/diagnostics", {})[0] == 405
    assert call("GET", "/config/storage")[1]["save_transcripts"] is True


def test_the_feed_grows_with_time_and_keeps_its_order():
    assert call("GET", "/diagnostics/logs")[1]["entries"] == []
    age_feed(4.5)
    first = call("GET", "/diagnostics/logs")[1]["entries"]
    age_feed(3)
    second = call("GET", "/diagnostics/logs")[1]["entries"]
    assert 2 <= len(first) < len(second)
    assert all(entry in second for entry in first)
    assert {entry["source"] for entry in second} == {"python"}
    assert [entry["ts"] for entry in second] == sorted(entry["ts"] for entry in second)


def test_a_long_pause_adds_a_bounded_burst():
    age_feed(10_000)
    assert len(call("GET", "/diagnostics/logs?limit=1000")[1]["entries"]) <= 30


@pytest.mark.parametrize("query, check", [
    ("?level=warn", lambda e: e["level"] in ("warn", "error")),
    ("?level=error", lambda e: e["level"] == "error"),
    ("?source=frontend", lambda e: e["source"] == "frontend"),
    ("?q=CALENDAR", lambda e: "calendar" in json.dumps(e["fields"])),
    ("?q=probe_event&source=frontend", lambda e: e["event"] == "probe_event"),
])
def test_filters(query, check):
    call("POST", "/diagnostics/log", {"entries": [{"event": "probe_event", "level": "warn", "fields": {}}]})
    age_feed(16)
    entries = call("GET", "/diagnostics/logs" + query)[1]["entries"]
    assert entries and all(check(entry) for entry in entries)


def test_debug_lines_come_only_while_logging_is_verbose():
    age_feed(8)
    assert "debug" not in {e["level"] for e in call("GET", "/diagnostics/logs")[1]["entries"]}
    assert call("POST", "/diagnostics/verbose-session", {"enabled": True})[0] == 200
    age_feed(8)
    assert "debug" in {e["level"] for e in call("GET", "/diagnostics/logs?level=debug")[1]["entries"]}


@pytest.mark.parametrize("query", ["?level=loud", "?source=kernel", "?limit=many"])
def test_bad_feed_queries_are_refused(query):
    assert call("GET", "/diagnostics/logs" + query)[0] == 400


def test_limit_keeps_the_newest():
    age_feed(12)
    everything = call("GET", "/diagnostics/logs?limit=1000")[1]["entries"]
    assert call("GET", "/diagnostics/logs?limit=3")[1]["entries"] == everything[-3:]


def test_the_shells_log_lines_are_merged_in(tmp_path, monkeypatch):
    (tmp_path / "rust-shell.jsonl").write_text(
        '{"event":"app_start","level":"info","source":"rust","ts":"2000-01-01T00:00:00.000Z"}\n'
        "not json\n"
        '{"event":"engine_line","level":"warn","source":"engine","ts":"2000-01-01T00:00:01.000Z","fields":{"x":1}}\n')
    monkeypatch.setenv("TESSAVO_LOG_DIR", str(tmp_path))
    age_feed(2)
    entries = call("GET", "/diagnostics/logs")[1]["entries"]
    assert [e["event"] for e in entries[:2]] == ["app_start", "engine_line"]
    assert [e["event"] for e in call("GET", "/diagnostics/logs?source=engine")[1]["entries"]] == ["engine_line"]


@pytest.mark.parametrize("inside", ["\u2028", "\u2029", "\u0085"], ids=["LS", "PS", "NEL"])
def test_a_shell_log_line_is_one_entry_whatever_its_strings_hold(tmp_path, monkeypatch, inside):
    # Valid JSON may hold these raw (files of older shells do); a line ends at a line feed only.
    line = {"event": "page_line", "level": "info", "source": "frontend", "ts": "2000-01-01T00:00:00.000Z",
            "fields": {"text": f"a{inside}b"}}
    (tmp_path / "frontend-fallback.jsonl").write_bytes(
        json.dumps(line, ensure_ascii=False).encode() + b"\n")
    monkeypatch.setenv("TESSAVO_LOG_DIR", str(tmp_path))
    entries = call("GET", "/diagnostics/logs?source=frontend")[1]["entries"]
    assert [e["fields"] for e in entries] == [{"text": f"a{inside}b"}]


def test_export_writes_a_bundle_into_downloads(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "Downloads").mkdir()
    age_feed(3)
    status, value = call("POST", "/diagnostics/export")
    assert status == 200
    assert value["path"].startswith(str(tmp_path / "Downloads" / "tessavo-backend-logs-"))
    with zipfile.ZipFile(value["path"]) as bundle:
        assert bundle.namelist() == ["manifest.json", "logs.jsonl"]
        assert json.loads(bundle.read("manifest.json"))["produced_by"] == "backend"
        assert len(bundle.read("logs.jsonl").decode().splitlines()) >= 2


@pytest.mark.parametrize("content, problem", [
    (None, False),
    ('{"theme": "dark"}', False),
    ("<img src=x onerror=alert(1)>", True),
    ("[1, 2]", True),
])
def test_a_bad_settings_file_is_named_with_its_beginning(tmp_path, monkeypatch, content, problem):
    path = tmp_path / "config.json"
    if content is not None:
        path.write_text(content)
    monkeypatch.setenv("TESSAVO_CONFIG", str(path))
    found = server.settings_problem()
    assert (found is not None) is problem
    if problem:
        assert found.startswith(str(path)) and found.endswith(content)
