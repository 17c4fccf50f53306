"""/diagnostics and /config/diagnostics: the diagnostics settings, the merged log feed,
the backend's own log bundle and the verbose session after a crash.

The feed merges the stand-in's own lines (source "python"), which grow by one line a
second for as long as it runs, the page's batches (source "frontend") and the lines of
the shell's log files in TESSAVO_LOG_DIR (sources "rust" and "engine").
"""

import json
import os
import tempfile
import time
import zipfile

from backend.api.routes import field, route
from backend.api.store import BadRequest, Conflict

LEVELS = {"debug": 0, "info": 1, "warn": 2, "error": 3}
SOURCES = {"python", "rust", "engine", "frontend"}
SHELL_LOG_FILES = ("rust-shell.jsonl", "frontend-fallback.jsonl")
GROWTH_SECONDS = 1.0
# After a long pause the feed catches up with at most this many lines at once.
GROWTH_BURST = 30
RETENTION_RANGE = range(1, 91)

# The stand-in's own lines, in turn; debug lines only while logging is verbose.
_BACKEND_LINES = [
    ("info", "http_request", {"method": "GET", "path": "/recording/status", "status": 200, "ms": 3}),
    ("debug", "audio_device_poll", {"devices": 2, "default": "Built-in Microphone"}),
    ("info", "mcp_tool_call", {"server": "github", "tool": "create_issue", "ms": 412, "ok": True}),
    ("info", "llm_request", {"provider": "anthropic", "model": "claude-sonnet", "ms": 1840}),
    ("warn", "external_request_slow", {"host": "api.anthropic.com", "ms": 5230}),
    ("debug", "cache_hit", {"key": "speaker-embeddings", "entries": 14}),
    ("info", "recording_lifecycle", {"phase": "idle"}),
    ("error", "integration_sync_failed", {"integration": "calendar", "error": "401 token expired"}),
]


def _stamp(seconds):
    whole = time.gmtime(seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", whole) + f".{int(seconds * 1000) % 1000:03d}Z"


def seed():
    return {
        "log_entries": [],
        "log_clock": time.time(),
        "log_turn": 0,
        "verbose_session": False,
        "diagnostics_settings": {
            "usage_stats_enabled": False,
            "crash_prompt_enabled": True,
            "verbose": False,
            "retention_days": 14,
            "consented_at": None,
            "logs_dir": os.environ.get("TESSAVO_LOG_DIR", ""),
        },
    }


# --- settings -----------------------------------------------------------------------

@route("GET", "/config/diagnostics")
def diagnostics_settings(store, query, body):
    with store.lock:
        return dict(store.data["diagnostics_settings"])


@route("PUT", "/config/diagnostics")
def put_diagnostics_settings(store, query, body):
    if not isinstance(body, dict):
        raise BadRequest("configuration must be an object")
    changes = {}
    for name in ("usage_stats_enabled", "crash_prompt_enabled", "verbose"):
        if name in body:
            if not isinstance(body[name], bool):
                raise BadRequest(f"{name} must be true or false")
            changes[name] = body[name]
    if "retention_days" in body:
        days = body["retention_days"]
        if isinstance(days, bool) or not isinstance(days, int) or days not in RETENTION_RANGE:
            raise BadRequest("retention_days must be a whole number from 1 to 90")
        changes["retention_days"] = days
    with store.lock:
        settings = store.data["diagnostics_settings"]
        if "usage_stats_enabled" in changes and changes["usage_stats_enabled"] != settings["usage_stats_enabled"]:
            # Consent is stamped when it is given and forgotten when it is taken back.
            settings["consented_at"] = _stamp(time.time()) if changes["usage_stats_enabled"] else None
        settings.update(changes)
        return dict(settings)


@route("POST", "/diagnostics/verbose-session")
def verbose_session(store, query, body):
    enabled = field(body, "enabled")
    if not isinstance(enabled, bool):
        raise BadRequest("enabled must be true or false")
    with store.lock:
        store.data["verbose_session"] = enabled
        return {"ok": True, "enabled": enabled}


# --- the feed -----------------------------------------------------------------------

def _grow(store):
    """Adds the stand-in's own lines for the time passed since the last read."""
    with store.lock:
        data = store.data
        now = time.time()
        if now - data["log_clock"] > GROWTH_BURST * GROWTH_SECONDS:
            data["log_clock"] = now - GROWTH_BURST * GROWTH_SECONDS
        verbose = data["diagnostics_settings"]["verbose"] or data["verbose_session"]
        while data["log_clock"] + GROWTH_SECONDS <= now:
            data["log_clock"] += GROWTH_SECONDS
            level, event, fields = _BACKEND_LINES[data["log_turn"] % len(_BACKEND_LINES)]
            data["log_turn"] += 1
            if level == "debug" and not verbose:
                continue
            data["log_entries"].append({"ts": _stamp(data["log_clock"]), "level": level, "source": "python",
                                        "event": event, "fields": dict(fields, seq=data["log_turn"])})


def _shell_lines():
    folder = os.environ.get("TESSAVO_LOG_DIR")
    if not folder:
        return []
    lines = []
    for name in SHELL_LOG_FILES:
        try:
            # Lines end at a line feed only: str.splitlines would also end them at U+2028,
            # U+2029 and U+0085, which a JSON string may hold raw (and universal newlines
            # at a carriage return).
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace", newline="") as f:
                texts = f.read().split("\n")
        except OSError:
            continue
        for text in texts:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if isinstance(line, dict) and isinstance(line.get("event"), str):
                lines.append({key: line.get(key) for key in ("ts", "level", "source", "event", "fields")})
    return lines


def _matches(entry, level, source, words):
    if level is not None and LEVELS.get(entry.get("level"), LEVELS["info"]) < level:
        return False
    if source and entry.get("source") != source:
        return False
    if words:
        text = f"{entry.get('event')} {entry.get('source')} {json.dumps(entry.get('fields'))}".lower()
        return words in text
    return True


def feed(store, level=None, source="", words="", limit=300):
    _grow(store)
    with store.lock:
        own = [dict(entry) for entry in store.data["log_entries"]]
    merged = sorted(own + _shell_lines(), key=lambda entry: str(entry.get("ts") or ""))
    chosen = [entry for entry in merged if _matches(entry, level, source, words)]
    return chosen[-limit:]


@route("POST", "/diagnostics/log")
def diagnostics_log(store, query, body):
    entries = body.get("entries") if isinstance(body, dict) else None
    if not isinstance(entries, list):
        raise BadRequest("entries must be a list")
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("event"), str):
            raise BadRequest("each entry needs an event")
    with store.lock:
        stamp = _stamp(time.time())
        for entry in entries:
            store.data["log_entries"].append({
                "ts": stamp, "level": entry.get("level", "info"), "source": "frontend",
                "event": entry["event"], "fields": entry.get("fields") or {},
            })
        return {"ok": True, "accepted": len(entries)}


@route("GET", "/diagnostics/logs")
def diagnostics_logs(store, query, body):
    try:
        limit = max(1, min(1000, int(query.get("limit", "200"))))
    except ValueError:
        raise BadRequest("limit must be a number")
    level = query.get("level") or None
    if level is not None and level not in LEVELS:
        raise BadRequest("level must be one of debug, info, warn, error")
    source = query.get("source") or ""
    if source and source not in SOURCES:
        raise BadRequest("source must be one of python, rust, engine, frontend")
    words = (query.get("q") or "").strip().lower()
    return {"entries": feed(store, None if level is None else LEVELS[level], source, words, limit)}


# --- the backend's bundle -----------------------------------------------------------

def _bundle_folder():
    downloads = os.path.join(os.path.expanduser("~"), "Downloads")
    if os.path.isdir(downloads):
        return downloads
    config = os.environ.get("TESSAVO_CONFIG")
    if config and os.path.isdir(os.path.dirname(config)):
        return os.path.dirname(config)
    return tempfile.gettempdir()


@route("POST", "/diagnostics/export")
def diagnostics_export(store, query, body):
    entries = feed(store, limit=100000)
    now = time.time()
    path = os.path.join(_bundle_folder(), time.strftime("tessavo-backend-logs-%Y%m%d-%H%M%S.zip", time.gmtime(now)))
    manifest = {"created_at": _stamp(now), "produced_by": "backend", "schema": 1}
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as bundle:
            bundle.writestr("manifest.json", json.dumps(manifest, sort_keys=True, separators=(",", ":")))
            bundle.writestr("logs.jsonl", "".join(json.dumps(entry, separators=(",", ":")) + "\n" for entry in entries))
    except OSError as error:
        raise Conflict(f"could not write the bundle: {error}")
    return {"path": path}
