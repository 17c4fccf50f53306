"""Tool servers, sign-in, tool arguments and execution of to-dos in the stand-in backend."""

from urllib.parse import parse_qs, urlparse

import pytest

from backend.api.tests.test_fixture import call, fresh  # noqa: F401  (autouse reset)


def server(server_id):
    return next(s for s in call("GET", "/config/mcp")[1]["servers"] if s["id"] == server_id)


def task(task_id):
    return next(t for t in call("GET", "/tasks")[1]["tasks"] if t["id"] == task_id)


def sign_in(server_id, **outcome):
    """Start a sign-in and answer it the way the browser's redirect would."""
    started = call("POST", "/config/mcp/auth/start", server(server_id))[1]
    state = parse_qs(urlparse(started["authorize_url"]).query)["state"][0]
    assert call("GET", f"/config/mcp/auth/status?id={server_id}")[1] == {"status": "pending"}
    params = "&".join(f"{k}={v}" for k, v in outcome.items()) or "code=abc"
    call("GET", f"/mcp/oauth/callback?state={state}&{params}")
    return call("GET", f"/config/mcp/auth/status?id={server_id}")[1]


def approve_and_execute(task_id):
    call("POST", f"/tasks/{task_id}/status", {"status": "approved"})
    return call("POST", f"/tasks/{task_id}/execute")


def test_config_mcp_is_its_own_record_beside_the_generic_sections():
    status, value = call("GET", "/config/mcp")
    assert status == 200
    assert [s["id"] for s in value["servers"]] == ["github", "mail"]
    assert value["authenticated"] == {"github": False, "mail": False}
    assert [t["name"] for t in value["tools"]["mail"]] == ["send_email", "search_contacts"]
    assert value["token_backend"] == "keyring"
    assert call("GET", "/config/tags")[1]["capture_mode"] == "strict"
    assert call("GET", "/config/execution")[1] == {"dry_run": True}


def test_saved_servers_keep_arguments_and_values_exactly():
    mail = server("mail")
    status, _ = call("PUT", "/config/mcp", {"servers": [mail]})
    assert status == 200
    assert call("GET", "/config/mcp")[1]["servers"] == [mail]
    assert mail["args"][-1] == "Work Inbox" and mail["env"]["MAIL_ACCOUNTS"] == "work,personal"


@pytest.mark.parametrize("body", [{"servers": [{"id": "", "transport": "stdio"}]}, {"servers": [{"id": "x", "transport": "ftp"}]},
                                  {"servers": [{"id": "x", "transport": "stdio", "env": {"A": 1}}]}, {"nope": []}])
def test_bad_server_lists_are_refused(body):
    assert call("PUT", "/config/mcp", body)[0] == 400


@pytest.mark.parametrize("given, reply", [
    ({"id": "github", "transport": "http", "url": "https://mcp.github.example/mcp"}, {"ok": False, "needs_auth": True}),
    ({"id": "mine", "transport": "stdio", "command": ""}, {"ok": False, "error": "no command to start"}),
    ({"id": "files", "transport": "stdio", "command": "npx", "args": ["filesystem"]}, {"ok": True}),
])
def test_discovery(given, reply):
    status, value = call("POST", "/config/mcp/discover", given)
    assert status == 200
    assert {k: value[k] for k in reply} == reply


def test_sign_in_completes_when_the_browser_comes_back():
    assert sign_in("github")["status"] == "ok"
    overview = call("GET", "/config/mcp")[1]
    assert overview["authenticated"]["github"] is True
    assert "create_issue" in [t["name"] for t in overview["tools"]["github"]]
    assert call("POST", "/config/mcp/auth/logout", server("github"))[0] == 200
    assert call("GET", "/config/mcp")[1]["authenticated"]["github"] is False


def test_sign_in_refused_in_the_browser_reports_the_error():
    assert sign_in("github", error="access_denied") == {"status": "error", "error": "access_denied"}


def test_dry_run_previews_without_calling_the_tool():
    status, value = approve_and_execute("t-1")
    assert status == 200
    assert value["task"]["status"] == "executed"
    assert value["result"]["dry_run"] is True and value["result"]["result"]["headline"] == "Would call create_issue"


def test_live_execution_asks_for_sign_in_then_runs():
    call("PUT", "/config/execution", {"dry_run": False})
    _, value = approve_and_execute("t-1")
    assert value["task"]["status"] == "failed"
    assert value["result"]["needs_auth"] is True and value["result"]["server_id"] == "github"
    sign_in("github")
    _, value = approve_and_execute("t-1")
    assert value["task"]["status"] == "executed"
    assert value["result"]["result"]["url"].startswith("https://github.example/acme/desktop/issues/")


def test_live_execution_without_a_required_argument_fails_with_its_name():
    call("PUT", "/config/execution", {"dry_run": False})
    _, value = approve_and_execute("t-2")
    assert value["task"]["status"] == "failed"
    assert value["result"]["error"] == "send_email needs to, subject, body; review the arguments and retry."


def test_only_approved_to_dos_execute():
    assert call("POST", "/tasks/t-1/execute")[0] == 409


def test_prepare_drafts_and_stores_the_arguments():
    _, value = call("POST", "/tasks/t-2/prepare")
    assert value["ok"] is True and value["tool"] == "send_email" and value["server_id"] == "mail"
    assert value["missing"] == ["to"] and value["schema"]["required"] == ["to", "subject", "body"]
    assert task("t-2")["tool_arguments"] == value["arguments"]
    assert call("GET", "/tasks/t-3/tool-schema")[1]["ok"] is False
    assert call("GET", "/tasks/t-2/tool-schema")[1]["tool"] == "send_email"


def test_field_lookups_need_sign_in_narrow_by_query_and_keep_a_pick():
    ask = lambda **more: call("POST", "/tasks/t-1/field-options", dict({"field": "repository", "query": "web"}, **more))[1]
    refused = ask()
    assert refused["ok"] is False and refused["needs_auth"] is True
    sign_in("github")
    found = ask()
    assert found["options"] == [{"value": "acme/website", "label": "acme/website"}]
    assert (found["tool"], found["manual"]) == ("search_repositories", False)
    picked = ask(tool="list_user_repositories", query="")
    assert (picked["tool"], picked["manual"], len(picked["options"])) == ("list_user_repositories", True, 2)
    assert ask(query="")["tool"] == "list_user_repositories"
    assert ask(reset=True)["manual"] is False
    assert call("POST", "/tasks/t-1/field-options", {"field": "title", "query": ""})[1]["lookup_tools"] == []


def test_registry_search_filters_and_limits():
    _, value = call("GET", "/mcp/registry?search=FILE&limit=20")
    assert [e["name"] for e in value["servers"]] == ["io.github.acme-labs/filesystem"]
    _, value = call("GET", "/mcp/registry?search=&limit=2")
    assert len(value["servers"]) == 2
    assert call("GET", "/mcp/registry?limit=x")[0] == 400
