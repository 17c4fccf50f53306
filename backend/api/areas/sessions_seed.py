"""Seeded meetings of the stand-in: sessions with long transcripts of several speakers,
audio tracks, summaries and question threads, some dated relative to today so that the
list's date groups fill; and one trashed session."""

import copy
import time

from backend.api.areas import transcripts

HOUR = 3600
DAY = 24 * HOUR

_RELEASE_SUMMARY = (
    "## Release sync\n"
    "- Installer build is green; staged rollout starts at 10 %.\n"
    "- **Crash on resume**: Priya sends a patch by Wednesday.\n"
    "- Customer demo moved to Thursday; code freeze Thursday noon.\n"
    "- Go / no-go on Friday morning, see the "
    "[release checklist](https://tessavo.app/docs/release-checklist).\n"
)

_CUSTOMER_SUMMARY = (
    "## Customer call — Northwind\n"
    "- Rollout went well; summaries are what people read.\n"
    "- Request: per-person action items in summaries.\n"
    "- Security is happy that nothing leaves the machine.\n\n"
    "**Follow-up:** send the call notes."
)

# (id, fields, transcript (topic, cast)); the transcript fills the session's duration.
_FIXED = [
    ("20260302-093000", {
        "started_at": "2026-03-02T09:30:00Z", "label": "Release sync", "meeting": "Weekly release sync",
        "audio": ["you", "others"], "duration_seconds": 1835.4,
        "summary": {"text": _RELEASE_SUMMARY, "created_at": "2026-03-02T10:05:00Z", "model": "llama3.1:8b",
                    "auto": False},
        "speaker_names": {"Speaker 2": "Priya"},
        "speaker_suggestions": {"Speaker 1": {"name": "Jonas", "confidence": 0.82}},
        "size_bytes": 4_718_592,
    }, ("release", ["You", "Speaker 1", "Speaker 2", "Others"])),
    ("20260301-141500", {
        "started_at": "2026-03-01T14:15:00Z", "label": None, "meeting": "Pricing review",
        "audio": ["audio-1", "audio-2"], "duration_seconds": 2710,
        "speaker_suggestions": {"Speaker 3": {"name": "Marco", "confidence": 0.67}},
        "ask": [{"question": "Who owns the proposal?", "answer": "Marco drafts it and shares it on **Monday**.",
                 "scope": "session"}],
        "size_bytes": 6_291_456,
    }, ("pricing", ["You", "Speaker 1", "Speaker 3"])),
    ("20260227-160000", {
        "started_at": "2026-02-27T16:00:00Z", "label": "Hiring check-in", "meeting": "Hiring",
        "audio": [], "duration_seconds": 540, "size_bytes": 12_288,
    }, ("hiring", ["You", "Others"])),
]

# (days before today, local hour (negative: hours before now), minute, fields,
#  transcript (topic, cast) or None for a session saved without one)
_RECENT = [
    (0, -2, 0, {
        "label": None, "meeting": "Design review — sessions screen", "audio": ["you", "others"],
        "duration_seconds": 1510, "size_bytes": 3_932_160,
        "speaker_suggestions": {"Speaker 1": {"name": "Priya", "confidence": 0.91}},
    }, ("design", ["You", "Speaker 1", "Speaker 2", "Speaker 3"])),
    (1, 15, 0, {
        "label": "Northwind check-in", "meeting": "Customer call", "audio": ["audio"],
        "duration_seconds": 1260, "size_bytes": 2_621_440,
        "summary": {"text": _CUSTOMER_SUMMARY, "created_at": None, "model": "llama3.1:8b", "auto": True},
    }, ("customer", ["You", "Others"])),
    (3, 11, 0, {
        "label": None, "meeting": "Quarterly all-hands", "audio": ["you-1", "you-2", "others-1", "others-2"],
        "duration_seconds": 5400, "size_bytes": 14_680_064,
        "ask": [{"question": "What are the goals for next quarter?",
                 "answer": "Teams: **shared digests** and task hand-over.", "scope": "all",
                 "sessions_searched": 6, "sessions_read": ["20260302-093000"]}],
    }, ("allhands", ["You", "Speaker 1", "Speaker 2", "Others"])),
    (40, 9, 15, {
        "label": None, "meeting": "Stand-up", "audio": ["you"], "duration_seconds": 720, "size_bytes": 1_048_576,
    }, None),
]

_TRASH = [
    {
        "id": "20260220-110000",
        "started_at": "2026-02-20T11:00:00Z",
        "transcript": True,
        "audio": [{"track": "audio"}],
        "deleted_at": "2026-02-25T08:12:44Z",
    }
]


def utc_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def local_id(seconds):
    return time.strftime("%Y%m%d-%H%M%S", time.localtime(seconds))


def _recent_start(days_ago, hour, minute, now):
    """Local time `days_ago` days before today at hour:minute; a negative hour counts
    back from now instead, but not past today's midnight, so a session of today stays
    under "Today" just after midnight too."""
    today = time.localtime(now)
    if hour < 0:
        midnight = time.mktime((today.tm_year, today.tm_mon, today.tm_mday, 0, 0, 0, 0, 0, -1))
        return int(max(now + hour * HOUR, midnight))
    start = time.mktime((today.tm_year, today.tm_mon, today.tm_mday - days_ago, hour, minute, 0, 0, 0, -1))
    return int(start)


def make_session(session_id, fields, turns):
    """A session record with `meta` counted from its transcript turns (None: no transcript)."""
    meta = {
        "duration_seconds": fields.get("duration_seconds"),
        "summary": copy.deepcopy(fields.get("summary")),
        "speaker_names": dict(fields.get("speaker_names", {})),
        "speaker_suggestions": copy.deepcopy(fields.get("speaker_suggestions", {})),
        "ask": copy.deepcopy(fields.get("ask", [])),
        "combined_from": [],
    }
    if turns is not None:
        meta.update(transcripts.counts(turns))
    return {
        "id": session_id,
        "started_at": fields.get("started_at"),
        "label": fields.get("label"),
        "meeting": fields.get("meeting"),
        "transcript": turns is not None,
        "audio": [{"track": track} for track in fields.get("audio", [])],
        "meta": meta,
        "size_bytes": fields.get("size_bytes", 0),
    }


def seed(now=None):
    now = time.time() if now is None else now
    sessions, texts = [], {}
    recent = []
    for days_ago, hour, minute, fields, script in _RECENT:
        start = _recent_start(days_ago, hour, minute, now)
        recent.append((local_id(start), dict(fields, started_at=utc_text(start)), script))
    for session_id, fields, script in recent + _FIXED:
        turns = None
        if script is not None:
            topic, cast = script
            turns = transcripts.generate(fields["meeting"], topic, cast, duration_seconds=fields["duration_seconds"])
            texts[session_id] = transcripts.text_of(turns)
        record = make_session(session_id, fields, turns)
        if record["meta"]["summary"] and not record["meta"]["summary"].get("created_at"):
            record["meta"]["summary"]["created_at"] = fields["started_at"]
        sessions.append(record)
    return {"sessions": sessions, "transcripts": texts, "trash": copy.deepcopy(_TRASH)}
