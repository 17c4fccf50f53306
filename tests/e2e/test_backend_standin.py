"""The stand-in backend on its own: its runtime file, its token check and the
misbehaviour that the shell's tests ask of it through the environment."""

from __future__ import annotations

import json
import os
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from support.harness import REPO_ROOT, SYSTEM_PYTHON, free_port, wait_until
from support.standin import get

SIDECAR = REPO_ROOT / "tests" / "fixtures" / "sidecar" / "tessavo-backend"


def start(tmp_path: Path, env: dict | None = None, sidecar: bool = False) -> tuple[subprocess.Popen, Path]:
    runtime = tmp_path / "backend-runtime.json"
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("STANDIN_")}
    full_env.update(env or {})
    if sidecar:
        command, cwd = [str(SIDECAR)], tmp_path
    else:
        command, cwd = [SYSTEM_PYTHON, "-m", "backend.server"], REPO_ROOT
    process = subprocess.Popen([*command, "--token-file", str(runtime)], cwd=cwd, env=full_env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return process, runtime


@pytest.fixture
def started(tmp_path):
    processes = []

    def run(env=None, sidecar=False):
        process, runtime = start(tmp_path, env, sidecar)
        processes.append(process)
        return process, runtime

    yield run
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("sidecar", [False, True], ids=["python module", "sidecar launcher"])
def test_writes_its_address_and_answers_only_with_the_token(started, sidecar):
    process, runtime = started(sidecar=sidecar)
    wait_until(runtime.exists, timeout=30, what="the runtime file")
    info = json.loads(runtime.read_text())
    assert list(info) == ["host", "port", "token", "pid"]
    assert info["host"] == "127.0.0.1" and info["pid"] == process.pid and len(info["token"]) >= 32
    status, headers, body = get(info, "/health", info["token"])
    assert status == 200 and json.loads(body)["ok"] is True
    assert headers["Connection"] == "close"
    for token in (None, "wrong", info["token"].upper()):
        assert get(info, "/health", token)[0] == 401
    assert get(info, "/no/such/path", info["token"])[0] == 404
    assert not list(runtime.parent.glob("*.tmp")), "the temporary file was renamed away"


@pytest.mark.parametrize(
    "env, exit_code",
    [
        ({"STANDIN_FAIL_AT_START": "3"}, 3),
        ({"STANDIN_FAIL_AT_START": "yes"}, 1),
        ({"STANDIN_EXIT_AFTER_MS": "300", "STANDIN_EXIT_CODE": "7"}, 7),
        ({"STANDIN_EXIT_AFTER_MS": "300"}, 1),
    ],
)
def test_ends_when_told(started, env, exit_code):
    process, _ = started(env)
    assert process.wait(30) == exit_code


def test_runtime_file_late_or_never(started, tmp_path):
    late, late_runtime = started({"STANDIN_RUNTIME_DELAY_MS": "1500"})
    wait_until(lambda: b"listening" in late.stdout.readline(), timeout=30, what="listening")
    assert not late_runtime.exists()
    began = time.monotonic()
    wait_until(late_runtime.exists, timeout=30, what="the late runtime file")
    assert time.monotonic() - began > 0.5
    late.kill()
    late.wait()
    late_runtime.unlink()

    never, never_runtime = started({"STANDIN_NO_RUNTIME_FILE": "1"})
    wait_until(lambda: b"listening" in never.stdout.readline(), timeout=30, what="listening")
    time.sleep(1.0)
    assert never.poll() is None and not never_runtime.exists()


DEV_ORIGIN = "http://localhost:1420"
PREFLIGHT = {"Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type"}


def ask(port: int, method: str, path: str, headers: dict) -> tuple[int, dict]:
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, dict(response.headers)
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers)


@pytest.fixture
def dev_standin(tmp_path):
    """The stand-in in development mode on a free port; STANDIN_DEV_TOKEN as given."""
    processes = []

    def run(token: str | None = None) -> int:
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("STANDIN_")}
        if token is not None:
            env["STANDIN_DEV_TOKEN"] = token
        process = subprocess.Popen([SYSTEM_PYTHON, "-m", "backend.server", "--dev", "--port", str(port)],
                                   cwd=REPO_ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        processes.append(process)
        wait_until(lambda: b"development mode" in process.stdout.readline(), timeout=30, what="listening")
        return port

    yield run
    for process in processes:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("case", [
    {"name": "preflight from the dev server", "method": "OPTIONS", "origin": DEV_ORIGIN, "headers": PREFLIGHT,
     "status": 204, "allowed": DEV_ORIGIN},
    {"name": "preflight from 127.0.0.1:1420", "method": "OPTIONS", "origin": "http://127.0.0.1:1420",
     "headers": PREFLIGHT, "status": 204, "allowed": "http://127.0.0.1:1420"},
    {"name": "preflight from another origin", "method": "OPTIONS", "origin": "http://localhost:1421",
     "headers": PREFLIGHT, "status": 401, "allowed": None},
    {"name": "request with the dev token", "method": "GET", "origin": DEV_ORIGIN,
     "headers": {"Authorization": "Bearer dev-token"}, "status": 200, "allowed": DEV_ORIGIN},
    {"name": "request without a token", "method": "GET", "origin": DEV_ORIGIN, "headers": {},
     "status": 401, "allowed": DEV_ORIGIN},
    {"name": "request from another origin", "method": "GET", "origin": "https://example.com",
     "headers": {"Authorization": "Bearer dev-token"}, "status": 200, "allowed": None},
    {"name": "request without an origin", "method": "GET", "origin": None,
     "headers": {"Authorization": "Bearer dev-token"}, "status": 200, "allowed": None},
], ids=lambda case: case["name"])
def test_development_mode_answers_only_the_page_dev_server(dev_standin, case):
    port = dev_standin()
    headers = dict(case["headers"])
    if case["origin"]:
        headers["Origin"] = case["origin"]
    status, reply = ask(port, case["method"], "/health", headers)
    assert status == case["status"]
    assert reply.get("Access-Control-Allow-Origin") == case["allowed"]
    if case["status"] == 204:
        assert "Authorization" in reply["Access-Control-Allow-Headers"]
        assert "PATCH" in reply["Access-Control-Allow-Methods"]


def test_development_token_is_a_setting(dev_standin):
    port = dev_standin(token="other-token")
    assert ask(port, "GET", "/health", {"Authorization": "Bearer other-token"})[0] == 200
    assert ask(port, "GET", "/health", {"Authorization": "Bearer dev-token"})[0] == 401


def test_outside_development_mode_no_origin_is_answered(started):
    _, runtime = started()
    info = json.loads(wait_until(lambda: runtime.exists() and runtime.read_text(), timeout=30, what="runtime file"))
    assert ask(info["port"], "OPTIONS", "/health", {"Origin": DEV_ORIGIN, **PREFLIGHT})[0] == 401
    status, reply = ask(info["port"], "GET", "/health", {"Origin": DEV_ORIGIN, "Authorization": f"Bearer {info['token']}"})
    assert status == 200 and "Access-Control-Allow-Origin" not in reply
