"""Seeded meetings of the stand-in: sessions with transcripts of several speakers, and
one trashed session."""

import copy

_TRANSCRIPTS = {
    "20260302-093000": [
        ("00:00:04", "You", "Morning everyone, let's start with the release status."),
        ("00:00:11", "Speaker 1", "The installer build is green since last night."),
        ("00:00:19", "Speaker 2", "QA found one crash on resume from sleep, it's filed."),
        ("00:00:31", "You", "Can you own the crash fix, Priya? We need it before Friday."),
        ("00:00:38", "Speaker 2", "Yes, I'll take it and send a patch by Wednesday."),
        ("00:00:52", "Speaker 1", "I'll update the release notes once the patch lands."),
        ("00:01:05", "Others", "Quick reminder that the customer demo moved to Thursday."),
        ("00:01:14", "You", "Thanks. Let's also send the beta invite to the design partners."),
    ],
    "20260301-141500": [
        ("00:00:02", "You", "Thanks for joining, this is the pricing review."),
        ("00:00:09", "Speaker 1", "Our churn is highest on the monthly plan."),
        ("00:00:21", "Speaker 3", "An annual discount of fifteen percent tested well."),
        ("00:00:35", "You", "Marco, please draft the proposal for the board deck."),
        ("00:00:44", "Speaker 3", "Will do, I'll share it Monday."),
    ],
    "20260227-160000": [
        ("00:00:03", "You", "Let's go through the hiring pipeline."),
        ("00:00:10", "Others", "Two candidates are at the final stage."),
        ("00:00:18", "You", "Schedule the last interviews for next week."),
    ],
}

_SESSIONS = [
    {
        "id": "20260302-093000",
        "started_at": "2026-03-02T09:30:00Z",
        "label": "Release sync",
        "meeting": "Weekly release sync",
        "transcript": True,
        "audio": [{"track": "you"}, {"track": "others"}],
        "meta": {
            "turns": {"total": 8, "by_speaker": {"You": 3, "Others": 1, "unlabeled": 4}},
            "duration_seconds": 1835.4,
            "words_total": 96,
            "summary": {
                "text": "## Release sync\n- Installer build is green.\n- Crash on resume: Priya fixes it by Wednesday.\n- Demo moved to Thursday.",
                "style": "brief",
                "created_at": "2026-03-02T10:05:00Z",
            },
            "speaker_names": {"Speaker 2": "Priya"},
            "speaker_suggestions": {"Speaker 1": {"name": "Jonas", "confidence": 0.82}},
            "ask": [],
            "combined_from": [],
        },
        "size_bytes": 4_718_592,
    },
    {
        "id": "20260301-141500",
        "started_at": "2026-03-01T14:15:00Z",
        "label": None,
        "meeting": "Pricing review",
        "transcript": True,
        "audio": [{"track": "audio-1"}, {"track": "audio-2"}],
        "meta": {
            "turns": {"total": 5, "by_speaker": {"You": 2, "Others": 0, "unlabeled": 3}},
            "duration_seconds": 2710,
            "words_total": 51,
            "summary": None,
            "speaker_names": {},
            "speaker_suggestions": {"Speaker 3": {"name": "Marco", "confidence": 0.67}},
            "ask": [{"question": "Who owns the proposal?", "answer": "Marco drafts it and shares it on Monday."}],
            "combined_from": [],
        },
        "size_bytes": 6_291_456,
    },
    {
        "id": "20260227-160000",
        "started_at": "2026-02-27T16:00:00Z",
        "label": "Hiring check-in",
        "meeting": "Hiring",
        "transcript": True,
        "audio": [],
        "meta": {
            "turns": {"total": 3, "by_speaker": {"You": 2, "Others": 1, "unlabeled": 0}},
            "duration_seconds": 540,
            "words_total": 20,
            "summary": None,
            "speaker_names": {},
            "speaker_suggestions": {},
            "ask": [],
            "combined_from": [],
        },
        "size_bytes": 12_288,
    },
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


def transcript_text(session_id):
    lines = _TRANSCRIPTS.get(session_id, [])
    return "\n".join(f"[{at}] {speaker}: {text}" for at, speaker, text in lines) + ("\n" if lines else "")


def seed():
    return {
        "sessions": copy.deepcopy(_SESSIONS),
        "transcripts": {sid: transcript_text(sid) for sid in _TRANSCRIPTS},
        "trash": copy.deepcopy(_TRASH),
    }
