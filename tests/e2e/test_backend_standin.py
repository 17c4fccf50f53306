"""The stand-in backend on its own: its runtime file, its token check and the
misbehaviour that the shell's tests ask of it through the environment."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from support.harness import REPO_ROOT, SYSTEM_PYTHON, wait_until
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
