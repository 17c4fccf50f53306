"""GET /sessions/{id}/audio/{track}: a saved track as Base64 in JSON. The stand-in makes
a short WAV file per track: a soft chord whose pitch tells the tracks apart, rising and
falling like speech, so that a player really plays something."""

import base64
import functools
import io
import math
import re
import struct
import wave

from backend.api.routes import route
from backend.api.store import NotFound

RATE = 8000
SECONDS = 6
_BASE_HZ = {"audio": 196.0, "you": 220.0, "others": 164.8}
_BLOCK = re.compile(r"-\d+$")


def _pitch(track):
    base = _BLOCK.sub("", track)
    if base in _BASE_HZ:
        return _BASE_HZ[base]
    return 180.0 + (sum(track.encode()) % 60)


@functools.lru_cache(maxsize=32)
def wav_bytes(track):
    pitch = _pitch(track)
    frames = bytearray()
    for n in range(RATE * SECONDS):
        t = n / RATE
        syllables = 0.55 + 0.45 * math.sin(2 * math.pi * 2.7 * t) ** 2
        fade = min(1.0, t * 4, (SECONDS - t) * 4)
        sample = (math.sin(2 * math.pi * pitch * t) + 0.4 * math.sin(2 * math.pi * pitch * 1.5 * t)) / 1.4
        frames += struct.pack("<h", int(9000 * syllables * fade * sample))
    out = io.BytesIO()
    with wave.open(out, "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes(bytes(frames))
    return out.getvalue()


@route("GET", "/sessions/{}/audio/{}")
def session_audio(store, session_id, track, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        if track not in [entry["track"] for entry in session.get("audio", [])]:
            raise NotFound(f"session {session_id} has no track {track}")
    return {"b64": base64.b64encode(wav_bytes(track)).decode("ascii"), "mime": "audio/wav"}
