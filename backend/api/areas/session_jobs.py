"""The long jobs on saved sessions, polled at /jobs/{id}: summaries, questions about one
session or all of them, re-transcription and speaker separation. Each reports progress
on every poll and changes the session only when it finishes."""

import re

from backend.api.areas import transcripts
from backend.api.areas.sessions import session_turns, save_turns
from backend.api.areas.speech_engines import check_engine
from backend.api.routes import field, route
from backend.api.store import BadRequest, JobFailed, now_text

MODEL = "llama3.1:8b"
_WORD = re.compile(r"[A-Za-z][A-Za-z'-]{3,}")
_STOP = {"what", "when", "where", "which", "who", "whom", "does", "with", "that", "this", "have", "there", "about",
         "from", "they", "will", "would", "could", "should", "were", "your", "after", "before"}


def _shown(speaker, names):
    return (names.get(speaker) or "").strip() or speaker or "Someone"


def _title(session):
    return session.get("label") or session.get("meeting") or session["id"]


def summary_text(session, turns):
    names = session["meta"].get("speaker_names", {})
    people = list(dict.fromkeys(_shown(s, names) for _, s, _ in turns if s))
    said = [(speaker, text) for _, speaker, text in turns if len(text.split()) > 6]
    step = max(1, len(said) // 5)
    points = list(dict.fromkeys(text.split(". ")[0].rstrip(".") for _, text in said[::step]))[:5]
    actions = [(speaker, text) for speaker, text in said if "I'll" in text or "I can" in text][:4]
    lines = [f"## {_title(session)}", f"**Participants:** {', '.join(people)}", "", "### Key points"]
    lines += [f"- {point}." for point in points]
    if actions:
        lines += ["", "### Action items"]
        lines += [f"- **{_shown(speaker, names)}**: {text.split('. ')[0].rstrip('.')}." for speaker, text in actions]
    return "\n".join(lines) + "\n"


@route("POST", "/sessions/{}/summarize")
def summarize(store, session_id, query, body):
    with store.lock:
        session = store.find("sessions", session_id)
        turns = session_turns(store, session)
        if not turns:
            raise BadRequest("this session has no transcript to summarize")

    def finish():
        with store.lock:
            summary = {"text": summary_text(session, turns), "created_at": now_text(), "model": MODEL, "auto": False}
            session["meta"]["summary"] = summary
            return {"summary": summary}

    return store.start_job(finish, steps=2)


def _question_words(question):
    return {word.lower() for word in _WORD.findall(question)} - _STOP


def _matches(turns, words):
    return [(at, speaker, text) for at, speaker, text in turns if words & {w.lower() for w in _WORD.findall(text)}]


def answer_text(question, found, names):
    if not found:
        return "I couldn't find anything about that in the transcript."
    lines = ["Here is what was said about it:", ""]
    for session, (at, speaker, text) in found[:4]:
        where = f" ({_title(session)})" if session is not None else ""
        lines.append(f"- **{_shown(speaker, names)}** at {transcripts.clock(at)}{where}: {text}")
    return "\n".join(lines)


@route("POST", "/sessions/ask/cancel")
def cancel_question(store, query, body):
    request_id = field(body, "request_id")
    with store.lock:
        job_id = store.data.setdefault("ask_requests", {}).pop(request_id, None)
        if job_id is not None:
            store.fail_job(job_id, "cancelled")
        return {"ok": True, "cancelled": job_id is not None}


@route("POST", "/sessions/{}/ask")
def ask(store, session_id, query, body):
    question = field(body, "question")
    scope = body.get("scope", "session")
    request_id = body.get("request_id")
    if not isinstance(question, str) or not question.strip():
        raise BadRequest("question must be text")
    if scope not in ("session", "all"):
        raise BadRequest("scope must be session or all")
    with store.lock:
        session = store.find("sessions", session_id)

    def finish():
        with store.lock:
            store.data.get("ask_requests", {}).pop(request_id, None)
            words = _question_words(question)
            names = session["meta"].get("speaker_names", {})
            entry = {"question": question.strip(), "scope": scope}
            if scope == "all":
                searched = [s for s in store.data["sessions"] if s.get("transcript")]
                found = [(s, turn) for s in searched for turn in _matches(session_turns(store, s), words)]
                entry["sessions_searched"] = len(searched)
                entry["sessions_read"] = list(dict.fromkeys(s["id"] for s, _ in found))[:3]
            else:
                found = [(None, turn) for turn in _matches(session_turns(store, session), words)]
            entry["answer"] = answer_text(question, found, names)
            session["meta"].setdefault("ask", []).append(entry)
            return {"entry": entry}

    with store.lock:
        started = store.start_job(finish, steps=1)
        if isinstance(request_id, str) and request_id:
            store.data.setdefault("ask_requests", {})[request_id] = started["job_id"]
        return started


@route("DELETE", "/sessions/{}/ask")
def clear_thread(store, session_id, query, body):
    with store.lock:
        store.find("sessions", session_id)["meta"]["ask"] = []
        return {"ok": True}


def _needs_audio(session):
    if not session.get("audio"):
        raise BadRequest("this session has no saved audio")


@route("POST", "/sessions/{}/retranscribe")
def retranscribe(store, session_id, query, body):
    check_engine(body)
    with store.lock:
        session = store.find("sessions", session_id)
        _needs_audio(session)

    def finish():
        with store.lock:
            turns = session_turns(store, session) or transcripts.generate(
                session_id, "design", ["You", "Others"], duration_seconds=session["meta"].get("duration_seconds") or 600)
            # A fresh transcription knows only the two streams, mic and system audio.
            turns = [(at, "You" if speaker == "You" else "Others", text) for at, speaker, text in turns]
            save_turns(store, session, turns)
            session["meta"].update({"summary": None, "speaker_names": {}, "speaker_suggestions": {}})
            return {"turns": len(turns)}

    return store.start_job(finish, steps=4)


@route("POST", "/sessions/{}/diarize")
def diarize(store, session_id, query, body):
    again = body.get("retranscribe", False) if isinstance(body, dict) else False
    diarize_you = body.get("diarize_you", False) if isinstance(body, dict) else False
    wanted = body.get("num_speakers", 0) if isinstance(body, dict) else 0
    if not isinstance(again, bool) or not isinstance(diarize_you, bool):
        raise BadRequest("retranscribe and diarize_you must be true or false")
    if isinstance(wanted, bool) or not isinstance(wanted, int) or not 0 <= wanted <= 20:
        raise BadRequest("num_speakers must be a whole number from 0 to 20")
    if again:
        check_engine(body)
    with store.lock:
        session = store.find("sessions", session_id)
        _needs_audio(session)
        if not again and not session.get("transcript"):
            raise BadRequest("this session has no transcript to relabel; re-transcribe as well")

    def finish():
        with store.lock:
            turns = session_turns(store, session)
            count = wanted or 3
            relabelled, voice, previous = [], 0, None
            for at, speaker, text in turns:
                if speaker == "You" and not diarize_you:
                    relabelled.append((at, speaker, text))
                    continue
                if previous != speaker or len(text) % 3 == 0:
                    voice = (voice + 1) % count
                previous = speaker
                relabelled.append((at, f"Speaker {voice + 1}", text))
            save_turns(store, session, relabelled)
            found = len({speaker for _, speaker, _ in relabelled if speaker.startswith("Speaker ")})
            people = store.data.get("people", [])
            suggestions = {f"Speaker {n + 1}": {"name": person["name"], "confidence": round(0.88 - 0.13 * n, 2)}
                           for n, person in enumerate(people[:min(2, found)])}
            session["meta"].update({"speaker_names": {}, "speaker_suggestions": suggestions})
            return {"speakers": found, "suggestions": suggestions, "method": "retranscribe" if again else "relabel"}

    return store.start_job(finish, steps=3)
