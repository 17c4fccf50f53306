"""/engine: the built-in local engine as the page sees it through the backend.

The shell starts the engine and writes where it listens to ``engine-runtime.json`` (its
path comes in ``TESSAVO_ENGINE_RUNTIME``); this area reads that record and talks to the
engine itself: it is running when its port answers, its models are what it lists, and a
download is the engine's own pull, followed in a thread whose progress GET
/engine/pull/status reports. Installing is simulated: it takes
``STANDIN_ENGINE_INSTALL_SECONDS`` (default 2) and fails with
``STANDIN_ENGINE_INSTALL_ERROR`` when that is set.
"""

import json
import os
import socket
import threading
import time
import urllib.error
import urllib.request

from backend.api.areas import config
from backend.api.routes import field, route
from backend.api.store import BadRequest, Conflict, NotFound, Unavailable

NOT_RUNNING = "the local engine isn't running"

HUB_MODELS = [
    ("bartowski/Llama-3.2-3B-Instruct-GGUF", 512034),
    ("bartowski/Mistral-7B-Instruct-v0.3-GGUF", 298112),
    ("TheBloke/Mistral-7B-Instruct-v0.2-GGUF", 1204556),
    ("bartowski/gemma-2-9b-it-GGUF", 187221),
    ("lmstudio-community/gemma-2-2b-it-GGUF", 96330),
    ("microsoft/Phi-3-mini-4k-instruct-gguf", 431876),
    ("Qwen/Qwen2.5-7B-Instruct-GGUF", 354098),
]


class EngineUnavailable(Unavailable):
    """The engine cannot be reached."""


def seed():
    return {"engine": {"installed": False, "install": None, "pull": _idle_pull()}, "speech_downloads": {}}


def _idle_pull():
    return {"model": "", "percent": None, "status": "", "done": True, "cancelled": False, "error": "", "cancel": None}


def _runtime():
    path = os.environ.get("TESSAVO_ENGINE_RUNTIME")
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        return f"http://{record['host']}:{int(record['port'])}"
    except (OSError, ValueError, KeyError, TypeError):
        return None


def engine_url():
    """The running engine's base URL, or None."""
    url = _runtime()
    if url is None:
        return None
    host, port = url[len("http://"):].rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=0.3):
            return url
    except OSError:
        return None


def engine_call(method, path, body=None, timeout=10):
    """(status, parsed JSON or text) of one request to the running engine."""
    url = engine_url()
    if url is None:
        raise EngineUnavailable(NOT_RUNNING)
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            status, text = reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read().decode("utf-8", "replace")
    except OSError as error:
        raise EngineUnavailable(f"couldn't reach the local engine: {error}") from error
    try:
        return status, json.loads(text) if text else None
    except ValueError:
        return status, text


def full_name(tag):
    return tag if ":" in tag else tag + ":latest"


def installed_models():
    try:
        status, reply = engine_call("GET", "/api/tags", timeout=3)
    except EngineUnavailable:
        return []
    if status != 200 or not isinstance(reply, dict):
        return []
    return [m.get("name", "") for m in reply.get("models", []) if isinstance(m, dict)]


def _model(body):
    tag = field(body, "model")
    if not isinstance(tag, str) or not tag.strip():
        raise BadRequest("model must be a non-empty text")
    return tag.strip()


def managed_model(store):
    with store.lock:
        llm = config.section(store, "llm")
        return llm.get("model", "") if llm.get("provider") == "ollama" and llm.get("managed_local") else ""


@route("GET", "/engine/status")
def engine_status(store, query, body):
    running = engine_url() is not None
    with store.lock:
        installed = store.data["engine"]["installed"] or running
    return {"running": running, "installed": installed, "models": installed_models() if running else [],
            "active_model": managed_model(store)}


def _install_seconds():
    try:
        return max(0.0, float(os.environ.get("STANDIN_ENGINE_INSTALL_SECONDS", "2")))
    except ValueError:
        return 2.0


@route("POST", "/engine/install")
def install(store, query, body):
    with store.lock:
        engine = store.data["engine"]
        if engine["installed"]:
            return {"ok": True, "installed": True}
        if engine["install"] is None or engine["install"].get("error"):
            engine["install"] = {"started": time.monotonic(), "seconds": _install_seconds(),
                                 "error": os.environ.get("STANDIN_ENGINE_INSTALL_ERROR", "")}
        return {"ok": True, "installed": False}


@route("GET", "/engine/install/status")
def install_status(store, query, body):
    with store.lock:
        engine = store.data["engine"]
        if engine["installed"]:
            return {"percent": 100, "done": True, "installed": True}
        job = engine["install"]
        if job is None:
            return {"percent": None, "done": False, "installed": False}
        elapsed = time.monotonic() - job["started"]
        if elapsed < job["seconds"]:
            return {"percent": int(100 * elapsed / job["seconds"]) if elapsed > 0.2 else None, "done": False,
                    "installed": False}
        if job["error"]:
            return {"percent": 60, "done": True, "installed": False, "error": job["error"]}
        engine["installed"] = True
        return {"percent": 100, "done": True, "installed": True}


@route("GET", "/engine/recommend")
def recommend(store, query, body):
    ram = 0
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    ram = int(line.split()[1]) * 1024
    except (OSError, ValueError):
        ram = 0
    gib = ram / 1024 ** 3
    recommended = "llama3.2:1b" if gib < 8 else "llama3.2:3b" if gib < 24 else "llama3.1:8b"
    return {"recommended": recommended, "ram_bytes": ram}


def _follow_pull(pull, tag):
    """Reads the engine's progress lines into ``pull`` until the end or a cancel."""
    url = engine_url()
    error = ""
    try:
        if url is None:
            raise EngineUnavailable(NOT_RUNNING)
        request = urllib.request.Request(url + "/api/pull", method="POST",
                                         data=json.dumps({"model": tag, "stream": True}).encode("utf-8"),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            for raw in reply:
                if pull["cancel"].is_set():
                    break
                line = json.loads(raw)
                if line.get("error"):
                    error = line["error"]
                    break
                pull["status"] = line.get("status", "")
                if line.get("total"):
                    pull["percent"] = int(100 * line.get("completed", 0) / line["total"])
                if line.get("status") == "success":
                    pull["percent"] = 100
    except (OSError, ValueError, EngineUnavailable) as failure:
        error = f"couldn't download {tag}: {failure}"
    pull["cancelled"] = pull["cancel"].is_set()
    if pull["cancelled"]:
        pull["status"] = "cancelled"
    pull["error"] = "" if pull["cancelled"] else error
    pull["done"] = True


@route("POST", "/engine/pull")
def pull(store, query, body):
    tag = _model(body)
    if engine_url() is None:
        raise EngineUnavailable(NOT_RUNNING)
    with store.lock:
        current = store.data["engine"]["pull"]
        if not current["done"]:
            raise Conflict(f"a download is already in progress ({current['model']})")
        state = dict(_idle_pull(), model=tag, status="pulling manifest", done=False, cancel=threading.Event())
        store.data["engine"]["pull"] = state
    threading.Thread(target=_follow_pull, args=(state, tag), daemon=True).start()
    return {"ok": True, "model": tag}


@route("GET", "/engine/pull/status")
def pull_status(store, query, body):
    with store.lock:
        state = store.data["engine"]["pull"]
        return {key: state[key] for key in ("model", "percent", "status", "done", "cancelled", "error")}


@route("POST", "/engine/pull/cancel")
def pull_cancel(store, query, body):
    with store.lock:
        state = store.data["engine"]["pull"]
        if not state["done"]:
            state["cancel"].set()
        return {"ok": True}


@route("POST", "/engine/select-model")
def select_model(store, query, body):
    tag = _model(body)
    with store.lock:
        llm = config.section(store, "llm")
        llm.update({"provider": "ollama", "managed_local": True, "model": tag, "base_url": None, "api_key_env": ""})
    return {"ok": True, "model": tag}


@route("POST", "/engine/delete-model")
def delete_model(store, query, body):
    tag = _model(body)
    status, reply = engine_call("DELETE", "/api/delete", {"model": tag})
    if status == 404:
        raise NotFound(f"model {tag} is not installed")
    if status != 200:
        raise BadRequest(f"the engine refused: {reply}")
    return {"ok": True}


@route("GET", "/engine/search")
def search(store, query, body):
    text = query.get("q", "").strip().lower()
    if not text:
        raise BadRequest("q must not be empty")
    results = [{"id": name, "pull": "hf.co/" + name, "downloads": downloads}
               for name, downloads in HUB_MODELS if text in name.lower()]
    return {"ok": True, "results": results}


@route("POST", "/engine/warm")
def warm(store, query, body):
    model = managed_model(store)
    if model and engine_url() is not None:
        engine_call("POST", "/api/generate", {"model": model, "prompt": "", "keep_alive": "30m", "stream": False})
    return {"ok": True}
