"""/recording: a scriptable stand-in recorder.

A recording runs on the wall clock from its start: the script's timeline says when live
lines appear (provisional first, final a moment later), when lines are retracted, when
alerts, a microphone loss, a lost call audio or an error happen. Status replies carry
the full ``lines`` snapshot when asked with ``since_ev`` 0 (or none), else the ``events``
since that counter. ``POST /__standin/recording`` replaces the script (see
backend/README.md); a reset brings back the default one.
"""

import copy
import itertools
import threading
import time

from backend.api.areas import notes
from backend.api.routes import control, field, route
from backend.api.store import BadRequest, Conflict

# Seconds on the recorder's clock; tests replace it.
clock = time.monotonic

DEFAULT_DEVICES = [
    {"id": 0, "name": "Built-in Microphone", "default": True, "virtual": False},
    {"id": 1, "name": "USB Headset", "default": False, "virtual": False},
    {"id": "system", "name": "Call audio", "default": False, "virtual": True},
]

_CONVERSATION = [
    ("You", "Morning everyone, thanks for joining."),
    ("Priya", "Morning! Shall we start with the launch checklist?"),
    ("You", "Yes. Marketing copy is done, the pricing page still needs review."),
    ("Jonas", "I can review the pricing page by Thursday."),
    ("Priya", "Great. Can you also send the slides to the partner team?"),
    ("You", "Sure, I'll send them after this call."),
    ("Jonas", "The beta feedback survey closes on Friday."),
    ("Priya", "Then let's schedule the retro for Monday."),
]

DEFAULT_SCRIPT = {
    "devices": DEFAULT_DEVICES,
    "mic_granted": True,
    "system_audio_granted": True,
    "starting_ms": 800,
    "model": "small.en",
    "download_mb": 466,
    "levels": {"input": 0.31, "system": 0.12},
    "lines": [
        {"at_ms": 1200 + index * 1500, "speaker": speaker, "text": text, "provisional_ms": 400}
        for index, (speaker, text) in enumerate(_CONVERSATION)
    ],
    "stop_ms": 300,
    "transcript_path": "/home/user/Tessavo/transcripts/meeting.md",
    "extraction": "2 to-dos added",
    # Captured by a voice trigger (only while voice triggers are on in the settings).
    "notes": [{"at_ms": 7000, "label": "Action", "category": "todo",
               "text": "Jonas reviews the pricing page by Thursday."}],
    "quick_notes": {
        "summary": {"note": {"text": "Launch checklist: copy done, pricing page review by Thursday (Jonas)."},
                    "message": "Saved a note"},
        "question": {"note": {"text": "Can you also send the slides to the partner team?"}, "message": "Found it"},
    },
}

_SCRIPT_KEYS = set(DEFAULT_SCRIPT) | {
    "stream", "retractions", "alerts", "mic_error", "system_audio_error", "error", "warning", "llm",
    "suppressed_lines",
}

_WORDS = ("the launch plan needs one more review before we ship it to the partner team on Friday "
          "and the pricing page copy is almost done so let us check the survey results").split()


def seed():
    return {"recorder": _fresh(DEFAULT_SCRIPT)}


def _fresh(script):
    return {"script": copy.deepcopy(script), "state": "idle", "session": None, "sessions": 0,
            "started": None, "events": [], "lines": {}, "ev": 0, "done": set(), "mic_muted": False,
            "system_device": None, "stopping": False}


@control("POST", "recording")
def set_script(store, query=None, body=None):
    """Replace the recorder's script (a dict of _SCRIPT_KEYS); stops a running recording."""
    given = body
    if not isinstance(given, dict):
        raise BadRequest("the recorder script is a JSON object")
    unknown = set(given) - _SCRIPT_KEYS
    if unknown:
        raise BadRequest("unknown recorder script fields: " + ", ".join(sorted(unknown)))
    script = dict(copy.deepcopy(DEFAULT_SCRIPT), **copy.deepcopy(given))
    with store.lock:
        store.data["recorder"] = _fresh(script)
    return {"ok": True}


def _timeline(script):
    """(at_ms, key, action) for everything scripted, in time order; key makes each unique."""
    items = []
    seq = itertools.count(1)
    for line in script.get("lines", []):
        number = next(seq)
        items.append((line["at_ms"], ("line", number), dict(line, seq=number)))
    stream = script.get("stream")
    if stream:
        every = 1000.0 / max(1, stream.get("per_second", 20))
        begin = stream.get("at_ms", 0)
        for index in range(stream.get("count", 0)):
            number = next(seq)
            words = [_WORDS[(index * 7 + k) % len(_WORDS)] for k in range(6 + index % 9)]
            text = f"{index + 1}: " + " ".join(words)
            items.append((begin + index * every, ("line", number),
                          {"seq": number, "speaker": "You" if index % 3 == 0 else "Speaker 1", "text": text,
                           "provisional_ms": stream.get("provisional_ms", 0)}))
    for index, retraction in enumerate(script.get("retractions", [])):
        items.append((retraction["at_ms"], ("retract", index), retraction))
    for index, alert in enumerate(script.get("alerts", [])):
        items.append((alert["at_ms"], ("alert", index), alert))
    for index, note in enumerate(script.get("notes", [])):
        items.append((note["at_ms"], ("note", index), note))
    items.sort(key=lambda item: item[0])
    return items


def _stamp(ms):
    total = int(ms // 1000)
    return f"{total // 60:02d}:{total % 60:02d}"


def _advance(recorder, now):
    """Materialise every scripted item that is due; returns the alerts that fell due."""
    if recorder["state"] not in ("starting", "recording") or recorder["started"] is None:
        return []
    elapsed_ms = (now - recorder["started"]) * 1000
    script = recorder["script"]
    starting_ms = script.get("starting_ms", 0)
    if recorder["state"] == "starting" and elapsed_ms >= starting_ms:
        recorder["state"] = "recording"
    error = script.get("error")
    if error and elapsed_ms >= error.get("at_ms", 0):
        recorder["state"] = "error"
        recorder["error"] = error.get("text", "")
    due_alerts = []
    timeline = recorder.setdefault("timeline", _timeline(script))
    cursor = recorder.setdefault("cursor", 0)
    # Final versions of provisional lines fall due later than the line itself.
    for key, (at_ms, line) in list(recorder.setdefault("provisional", {}).items()):
        if elapsed_ms >= at_ms:
            del recorder["provisional"][key]
            _emit_line(recorder, dict(line, final=True))
    while cursor < len(timeline) and timeline[cursor][0] <= elapsed_ms:
        at_ms, key, item = timeline[cursor]
        cursor += 1
        if key[0] == "line":
            line = {"seq": item["seq"], "ts": round(at_ms / 1000, 3), "at": _stamp(at_ms), "text": item["text"]}
            if item.get("speaker"):
                line["speaker"] = item["speaker"]
            provisional_ms = item.get("provisional_ms", 0)
            if provisional_ms and at_ms + provisional_ms > elapsed_ms:
                recorder["provisional"][item["seq"]] = (at_ms + provisional_ms, line)
                _emit_line(recorder, dict(line, final=False))
            else:
                _emit_line(recorder, dict(line, final=True))
        elif key[0] == "retract":
            recorder["lines"].pop(item["seq"], None)
            recorder["ev"] += 1
            recorder["events"].append({"ev": recorder["ev"], "type": "retract", "seq": item["seq"]})
        elif key[0] == "alert":
            due_alerts.append({"kind": item.get("kind", "question"), "text": item.get("text", "")})
        elif key[0] == "note":
            recorder.setdefault("due_notes", []).append(item)
    recorder["cursor"] = cursor
    return due_alerts


def _emit_line(recorder, line):
    recorder["lines"][line["seq"]] = line
    recorder["ev"] += 1
    recorder["events"].append({"ev": recorder["ev"], "type": "line", "seq": line["seq"], "line": line})


def _within(window, elapsed_ms):
    return bool(window) and window.get("from_ms", 0) <= elapsed_ms < window.get("to_ms", float("inf"))


# A scripted level is a number, or a list of readings that the meter shows in turn, a new
# one every LEVEL_STEP_MS of the recording, as a real meter moves all the time.
LEVEL_STEP_MS = 100


def _levels_at(levels, elapsed_ms):
    step = int(elapsed_ms // LEVEL_STEP_MS)
    return {source: value[step % len(value)] if isinstance(value, list) and value else value
            for source, value in levels.items()}


def _status(recorder, since_ev=None):
    now = clock()
    alerts = _advance(recorder, now)
    script = recorder["script"]
    state = "stopping" if recorder["stopping"] else recorder["state"]
    reply = {"state": state, "session_id": recorder["session"], "ev": recorder["ev"],
             "mic_muted": recorder["mic_muted"], "system_device": recorder["system_device"]}
    if since_ev is None or since_ev <= 0 or since_ev > recorder["ev"]:
        reply["lines"] = list(recorder["lines"].values())
    else:
        reply["events"] = [{k: v for k, v in event.items() if k != "ev"}
                           for event in recorder["events"] if event["ev"] > since_ev]
    elapsed_ms = 0 if recorder["started"] is None else (now - recorder["started"]) * 1000
    if state == "starting":
        reply.update(model=script.get("model"), download_mb=script.get("download_mb"),
                     loading_seconds=int(elapsed_ms // 1000))
    if state == "recording":
        starting_ms = script.get("starting_ms", 0)
        reply["seconds"] = max(0, int((elapsed_ms - starting_ms) // 1000))
        reply["levels"] = {} if recorder["mic_muted"] else _levels_at(script.get("levels", {}), elapsed_ms)
        reply["suppressed_lines"] = script.get("suppressed_lines", 0)
        if _within(script.get("mic_error"), elapsed_ms):
            reply["mic_error"] = "input device lost"
        audio_error = script.get("system_audio_error")
        if audio_error and recorder["system_device"] is not None and elapsed_ms >= audio_error.get("at_ms", 0):
            reply["system_audio_error"] = {"kind": audio_error.get("kind", "device_lost")}
    else:
        reply["seconds"] = 0
    if state == "error":
        reply["error"] = recorder.get("error", "")
    if script.get("warning"):
        reply["warning"] = script["warning"]
    if script.get("llm"):
        reply["llm"] = dict(script["llm"])
    if alerts:
        reply["alerts"] = alerts
    return reply


def _recorder(store):
    return store.data["recorder"]


def _device_argument(value, what, allow_system):
    if value is None or (allow_system and value == "system"):
        return value
    if isinstance(value, bool) or not isinstance(value, int):
        allowed = 'a device number, "system" or null' if allow_system else "a device number or null"
        raise BadRequest(f"{what} must be {allowed}")
    return value


@route("GET", "/recording/status")
def recording_status(store, query, body):
    since = query.get("since_ev")
    try:
        since_ev = None if since is None else int(since)
    except ValueError as error:
        raise BadRequest("since_ev must be a whole number") from error
    with store.lock:
        reply = _status(_recorder(store), since_ev)
        _capture_due_notes(store)
        return reply


def _capture_due_notes(store):
    """Notes the voice triggers caught since the last status, kept when triggers are on."""
    due = _recorder(store).pop("due_notes", [])
    if not store.data["config"]["triggers"].get("enabled"):
        return
    for note in due:
        notes.capture_note(store, note["text"], note.get("label", ""), note.get("category", ""), note.get("raw", False))


@route("GET", "/recording/devices")
def recording_devices(store, query, body):
    with store.lock:
        return {"devices": copy.deepcopy(_recorder(store)["script"]["devices"])}


@route("POST", "/recording/preflight_mic")
def preflight_mic(store, query, body):
    with store.lock:
        return {"granted": bool(_recorder(store)["script"].get("mic_granted", True))}


@route("POST", "/recording/preflight_system_audio")
def preflight_system_audio(store, query, body):
    with store.lock:
        return {"granted": bool(_recorder(store)["script"].get("system_audio_granted", True))}


@route("POST", "/recording/start")
def recording_start(store, query, body):
    device = _device_argument(field(body, "device"), "device", allow_system=False)
    system_device = _device_argument(field(body, "system_device"), "system_device", allow_system=True)
    with store.lock:
        recorder = _recorder(store)
        if recorder["state"] in ("starting", "recording") or recorder["stopping"]:
            raise Conflict("a recording is already running")
        script = recorder["script"]
        fresh = _fresh(script)
        fresh["sessions"] = recorder["sessions"] + 1
        fresh.update(state="starting", session=f"rec-{fresh['sessions']}", started=clock(),
                     device=device, system_device=system_device)
        store.data["recorder"] = fresh
        return _status(fresh, None)


@route("POST", "/recording/stop")
def recording_stop(store, query, body):
    with store.lock:
        recorder = _recorder(store)
        if recorder["state"] not in ("starting", "recording", "error"):
            raise Conflict("no recording is running")
        recorder["stopping"] = True
        script = recorder["script"]
        delay = script.get("stop_ms", 0) / 1000
    # Finishing takes a while; status polls meanwhile answer "stopping".
    threading.Event().wait(delay)
    with store.lock:
        recorder = _recorder(store)
        recorder.update(state="idle", stopping=False, started=None, mic_muted=False)
        return {"transcript_path": script.get("transcript_path"), "extraction": script.get("extraction")}


@route("POST", "/recording/mic_muted")
def recording_mic_muted(store, query, body):
    muted = field(body, "muted")
    if not isinstance(muted, bool):
        raise BadRequest("muted must be true or false")
    with store.lock:
        recorder = _recorder(store)
        if recorder["state"] not in ("starting", "recording"):
            raise Conflict("no recording is running")
        recorder["mic_muted"] = muted
        return _status(recorder, recorder["ev"])


@route("POST", "/recording/system_device")
def recording_system_device(store, query, body):
    system_device = _device_argument(field(body, "system_device"), "system_device", allow_system=True)
    with store.lock:
        recorder = _recorder(store)
        recorder["system_device"] = system_device
        return _status(recorder, recorder["ev"])


@route("POST", "/recording/quick_note")
def recording_quick_note(store, query, body):
    kind = field(body, "kind")
    if kind not in ("summary", "question"):
        raise BadRequest('kind must be "summary" or "question"')
    with store.lock:
        recorder = _recorder(store)
        if recorder["state"] != "recording":
            raise Conflict("quick notes need a running recording")
        return copy.deepcopy(recorder["script"]["quick_notes"].get(kind, {"message": "Nothing found."}))
