"""The stand-in's connectors, digest, voice-trigger notes and session padding."""

from urllib.parse import parse_qs, urlsplit

import pytest

from backend.api.tests.test_fixture import call, fresh  # noqa: F401  (fixture)


def newest_sync(record):
    return max((c["last_sync_at"] for c in record["health"]["capabilities"].values()), default=0)


def run_job(reply):
    assert reply["status"] == "running"
    while True:
        status, record = call("GET", f"/jobs/{reply['job_id']}")
        assert status == 200
        if record["status"] == "done":
            return record


def test_provider_auth_has_its_own_shape_beside_the_config_sections():
    assert call("GET", "/config/provider-auth") == (200, {"provider_auth": {"msgraph": {"client_id": "", "tenant": "common"}}})
    status, value = call("PUT", "/config/provider-auth", {"provider": "msgraph", "client_id": " abc ", "tenant": " "})
    assert (status, value["provider_auth"]["msgraph"]) == (200, {"client_id": "abc", "tenant": "common"})
    assert call("GET", "/config/storage")[0] == 200


@pytest.mark.parametrize("method, path, body, status", [
    ("POST", "/integrations", {"provider": "nope", "display_name": "x", "capabilities": []}, 400),
    ("POST", "/integrations", {"provider": "slack", "display_name": "x", "capabilities": ["email"]}, 400),
    ("PATCH", "/integrations/int-1", {"sync_interval_min": 0}, 400),
    ("PATCH", "/integrations/int-1", {"config": []}, 400),
    ("PATCH", "/integrations/int-9", {"display_name": "x"}, 404),
    ("GET", "/integrations/items?capability=fax", None, 400),
    ("POST", "/integrations/digest", {"period": "month"}, 400),
    ("POST", "/integrations/ask", {"question": "  ", "period": "week"}, 400),
    ("PUT", "/config/provider-auth", {"provider": "slack", "client_id": "", "tenant": ""}, 400),
    ("GET", "/oauth/callback?state=forged", None, 400),
])
def test_bad_requests_get_a_clear_error(method, path, body, status):
    code, value = call(method, path, body)
    assert code == status and value["detail"]


def test_sync_stamps_the_connector_and_adds_an_item(monkeypatch):
    monkeypatch.setenv("STANDIN_SYNC_SECONDS", "0")
    before = newest_sync(call("GET", "/integrations/int-2")[1])
    assert call("POST", "/sync") == (200, {"count": 2})
    record = call("GET", "/integrations/int-2")[1]
    assert newest_sync(record) > before
    items = call("GET", "/integrations/items?limit=100&capability=messages")[1]["items"]
    assert items[0]["subject"] == "New message in #general from Team chat"


def test_sync_waits_for_its_time(monkeypatch):
    monkeypatch.setenv("STANDIN_SYNC_SECONDS", "60")
    before = newest_sync(call("GET", "/integrations/int-1")[1])
    assert call("POST", "/sync/int-1")[0] == 200
    assert newest_sync(call("GET", "/integrations/int-1")[1]) == before


def test_browser_sign_in_completes_through_the_callback():
    status, added = call("POST", "/integrations", {"provider": "msgraph", "display_name": "Work", "capabilities": ["email"]})
    assert (status, added["health"]["status"]) == (200, "needs_auth")
    assert call("POST", f"/sync/{added['instance_id']}")[0] == 409
    reply = call("POST", f"/integrations/{added['instance_id']}/auth")[1]
    assert reply["needs_user_action"] is True
    state = parse_qs(urlsplit(reply["authorize_url"]).query)["state"][0]
    assert call("GET", f"/integrations/{added['instance_id']}")[1]["health"]["status"] == "needs_auth"
    assert call("GET", f"/oauth/callback?state={state}&code=x")[0] == 200
    assert call("GET", f"/integrations/{added['instance_id']}")[1]["health"]["status"] == "ok"
    assert call("GET", f"/oauth/callback?state={state}&code=x")[0] == 400


def test_system_prompt_grants_on_the_second_read():
    added = call("POST", "/integrations", {"provider": "local_outlook", "display_name": "", "capabilities": ["email"]})[1]
    assert added["display_name"] == "local_outlook"
    assert call("POST", f"/integrations/{added['instance_id']}/auth")[1] == {"needs_user_action": True}
    statuses = [call("GET", f"/integrations/{added['instance_id']}")[1]["health"]["status"] for _ in range(2)]
    assert statuses == ["needs_auth", "ok"]


def test_update_keeps_the_record_and_replaces_its_config():
    status, record = call("PATCH", "/integrations/int-1", {
        "display_name": " Home ", "sync_interval_min": 5, "capabilities": ["email"], "config": {"mail_limit": 0}})
    assert status == 200
    assert (record["display_name"], record["sync_interval_min"], record["capabilities"], record["config"]) == (
        "Home", 5, ["email"], {"mail_limit": 0})
    listed = call("GET", "/integrations")[1]["integrations"]
    assert [r["instance_id"] for r in listed] == ["int-1", "int-2"]


def test_pause_resume_remove():
    assert call("POST", "/integrations/int-2/pause")[1]["paused"] is True
    assert call("POST", "/sync")[1] == {"count": 1}
    assert call("POST", "/integrations/int-2/resume")[1]["paused"] is False
    assert call("DELETE", "/integrations/int-2") == (200, {"ok": True})
    assert [r["instance_id"] for r in call("GET", "/integrations")[1]["integrations"]] == ["int-1"]


@pytest.mark.parametrize("query, capabilities", [
    ("?limit=100", {"email", "calendar", "messages"}),
    ("?limit=100&capability=calendar", {"calendar"}),
    ("?limit=2", None),
])
def test_items_filter_and_limit(query, capabilities):
    items = call("GET", "/integrations/items" + query)[1]["items"]
    if capabilities is None:
        assert len(items) == 2
    else:
        assert {i["capability"] for i in items} == capabilities


@pytest.mark.parametrize("period, count", [("today", 5), ("yesterday", 1), ("week", 7)])
def test_briefing_covers_its_period_and_joins_the_history(period, count):
    result = run_job(call("POST", "/integrations/digest", {"period": period})[1])
    assert result["item_count"] == count and result["digest"].startswith(f"## Briefing: {period}")
    assert call("GET", "/integrations/briefings")[1]["briefings"][0]["body"] == result["digest"]


def test_ask_answers_about_the_period():
    result = run_job(call("POST", "/integrations/ask", {"question": "What needs a reply?", "period": "week"})[1])
    assert "Contract renewal" in result["answer"]


def test_sessions_fill_pads_and_shrinks_the_list():
    seeded = len(call("GET", "/sessions")[1]["sessions"])
    assert call("POST", "/__standin/sessions/fill", {"count": 2000})[1] == {"count": 2000}
    listed = call("GET", "/sessions")[1]["sessions"]
    assert len(listed) == 2000 and len({s["id"] for s in listed}) == 2000
    assert all(isinstance(s["meta"]["duration_seconds"], (int, float)) for s in listed)
    assert call("POST", "/__standin/sessions/fill", {"count": 10})[1] == {"count": 10}
    assert call("POST", "/__standin/sessions/fill", {"count": 0})[1] == {"count": seeded}


@pytest.mark.parametrize("triggers_on, captured", [(True, ["Pricing page by Thursday."]), (False, [])])
def test_a_recording_catches_voice_trigger_notes_while_triggers_are_on(monkeypatch, triggers_on, captured):
    from backend.api.areas import recording

    now = [1000.0]
    monkeypatch.setattr(recording, "clock", lambda: now[0])
    call("PUT", "/config/triggers", {"enabled": triggers_on})
    call("POST", "/__standin/recording", {"starting_ms": 0, "lines": [],
                                          "notes": [{"at_ms": 500, "label": "Action", "text": "Pricing page by Thursday."}]})
    assert call("POST", "/recording/start", {"device": None, "system_device": None})[0] == 200
    call("GET", "/recording/status")
    assert [n["text"] for n in call("GET", "/notes")[1]["notes"]][2:] == []
    now[0] += 1
    call("GET", "/recording/status")
    call("GET", "/recording/status")
    assert [n["text"] for n in call("GET", "/notes")[1]["notes"]][2:] == captured
