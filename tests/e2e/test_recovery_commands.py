"""Recovery information, configuration reset and the diagnostics bundle through the page
bridge, with the stand-in backend running."""

from __future__ import annotations

import json
import zipfile
from pathlib import Path


def invoke_value(shell, command: str, args: dict | None = None):
    """The reply's value, in the member order the page received."""
    reply = shell.invoke(command, args)
    assert reply["ok"], reply
    return reply["value"]


def test_recovery_info_reaches_the_page_in_member_order(ready_shell):
    info = invoke_value(ready_shell, "recovery_info", {"lines": 5})
    assert list(info) == ["log_dir", "config_dir", "backend_alive", "launch", "app_version", "logs"]
    assert [list(log) for log in info["logs"]] == [["name", "path", "tail", "present"]] * 2


def test_recovery_info_shows_the_running_stand_in(ready_shell):
    reply = ready_shell.invoke("recovery_info", {"lines": 5})
    assert reply["ok"], reply
    info = reply["value"]
    assert info["backend_alive"] is True
    assert info["launch"].startswith("python:")
    assert info["launch"] == "python:" + ready_shell.env["TESSAVO_PYTHON"]
    assert info["app_version"] == "3.0.3"
    assert info["log_dir"] == str(ready_shell.log_dir)
    assert info["config_dir"] == str(ready_shell.data_dir)
    assert [log["name"] for log in info["logs"]] == ["backend.log", "rust-shell.jsonl"]
    backend, shell_log = info["logs"]
    assert backend["path"] == str(ready_shell.log_dir / "backend.log")
    assert backend["present"] is True
    assert "--- backend start " in (ready_shell.log_dir / "backend.log").read_text()
    assert shell_log["present"] is True
    lines = shell_log["tail"].split("\n")
    assert 1 <= len(lines) <= 5
    assert all(json.loads(line)["source"] for line in lines)


def test_recovery_info_refuses_a_negative_count(ready_shell):
    reply = ready_shell.invoke("recovery_info", {"lines": -1})
    assert not reply["ok"]
    assert reply["error"].startswith("invalid args `lines` for command `recovery_info`: ")


def test_export_diagnostics_bundle_writes_a_zip_that_opens(ready_shell):
    (ready_shell.data_dir / "config.json").write_text(json.dumps(
        {"mcp_servers": [{"name": "gh", "env": {"GITHUB_TOKEN": "secret"}}]}))
    downloads = Path(ready_shell.env["HOME"]) / "Downloads"
    downloads.mkdir(exist_ok=True)

    reply = ready_shell.invoke("export_diagnostics_bundle")
    assert reply["ok"], reply
    path = Path(reply["value"])
    assert path.parent == downloads
    assert path.name.startswith("tessavo-logs-") and path.suffix == ".zip"

    with zipfile.ZipFile(path) as bundle:
        assert bundle.testzip() is None
        names = bundle.namelist()
        assert names[:3] == ["manifest.json", "system.json", "config.json"]
        assert "logs/rust-shell.jsonl" in names and "logs/backend.log" in names
        assert "crash/session.lock" in names
        for entry in bundle.infolist():
            assert entry.date_time == (1980, 1, 1, 0, 0, 0), entry.filename
            assert entry.compress_type == zipfile.ZIP_DEFLATED, entry.filename
        system = json.loads(bundle.read("system.json"))
        assert system["platform"] == "linux"
        config = json.loads(bundle.read("config.json"))
        assert config["mcp_servers"][0]["env"] == {"GITHUB_TOKEN": "[redacted]"}

    ready_shell.wait_for_log_event("bundle_exported")


def test_reset_app_config_moves_the_settings_aside(ready_shell):
    config = ready_shell.data_dir / "config.json"
    config.write_text('{"theme":"dark"}')
    (ready_shell.data_dir / "mcp-tokens.json").write_text("{}")

    result = invoke_value(ready_shell, "reset_app_config")
    assert list(result) == ["backup", "removed"]
    assert result["removed"] == ["mcp-tokens.json"]
    backup = Path(result["backup"])
    assert backup.parent == ready_shell.data_dir
    assert backup.name.startswith("config.json.bak-")
    assert backup.read_text() == '{"theme":"dark"}'
    assert not config.exists()
