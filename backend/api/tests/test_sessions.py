"""The stand-in's saved sessions: transcripts, audio, the session jobs, splitting and
combining, called the way server.py calls the API."""

import base64
import io
import re
import wave

import pytest

from backend.api.tests.test_fixture import call

RELEASE = "20260302-093000"
PRICING = "20260301-141500"
HIRING = "20260227-160000"
LINE = re.compile(r"^\[\d{2}:\d{2}:\d{2}\] (You|Others|Speaker \d+): .*$")


@pytest.fixture(autouse=True)
def fresh():
    assert call("POST", "/__standin/reset")[0] == 200
    yield
    call("POST", "/__standin/reset")


def session(session_id):
    return next(s for s in call("GET", "/sessions")[1]["sessions"] if s["id"] == session_id)


def transcript_lines(session_id):
    return call("GET", f"/sessions/{session_id}/transcript")[1]["text"].splitlines()


def run_job(started, polls=20):
    assert started.get("status") == "running", started
    for _ in range(polls):
        record = call("GET", f"/jobs/{started['job_id']}")[1]
        if record["status"] != "running":
            return record
    raise AssertionError("job never finished")


def test_seeded_transcripts_are_long_with_several_speakers_and_counted():
    listed = call("GET", "/sessions")[1]["sessions"]
    with_text = [s for s in listed if s["transcript"]]
    assert len(with_text) >= 5
    for record in with_text:
        lines = transcript_lines(record["id"])
        assert len(lines) >= 50 and all(LINE.match(line) for line in lines)
        speakers = {LINE.match(line).group(1) for line in lines}
        assert len(speakers) >= 2
        assert record["meta"]["turns"]["total"] == len(lines)
        by = record["meta"]["turns"]["by_speaker"]
        assert by["You"] + by["Others"] + by["unlabeled"] == len(lines)
    assert any(not s["transcript"] and s["audio"] for s in listed), "one session keeps audio only"


def test_recent_sessions_fill_the_nearest_date_groups():
    import time
    today = time.strftime("%Y%m%d")
    assert any(s["id"].startswith(today) for s in call("GET", "/sessions")[1]["sessions"])


def test_audio_is_a_playable_wav_per_track():
    reply = call("GET", f"/sessions/{RELEASE}/audio/you")[1]
    assert reply["mime"] == "audio/wav"
    with wave.open(io.BytesIO(base64.b64decode(reply["b64"]))) as audio:
        assert audio.getnchannels() == 1 and audio.getnframes() / audio.getframerate() >= 3
    other = call("GET", f"/sessions/{RELEASE}/audio/others")[1]["b64"]
    assert other != reply["b64"]
    assert call("GET", f"/sessions/{RELEASE}/audio/audio-9")[0] == 404
    assert call("GET", "/sessions/nope/audio/you")[0] == 404


def test_engines_list_an_unavailable_one():
    engines = call("GET", "/models/engines")[1]["engines"]
    assert [e["available"] for e in engines].count(False) == 1
    assert {"parakeet", "whisper"} <= {e["id"] for e in engines if e["available"]}


def test_summarize_saves_the_summary_only_when_the_job_finishes():
    started = call("POST", f"/sessions/{PRICING}/summarize")[1]
    assert session(PRICING)["meta"]["summary"] is None
    first = call("GET", f"/jobs/{started['job_id']}")[1]
    assert first["status"] == "running" and 0 < first["progress"] < 1
    done = run_job(started)
    assert done["status"] == "done" and done["summary"]["model"]
    assert session(PRICING)["meta"]["summary"] == done["summary"]
    assert done["summary"]["text"].startswith("## Pricing review")


@pytest.mark.parametrize("scope, check", [
    ("session", lambda e: "sessions_searched" not in e and "**" in e["answer"]),
    ("all", lambda e: e["sessions_searched"] >= 5 and e["sessions_read"]),
])
def test_ask_appends_the_answer_to_the_thread(scope, check):
    before = len(session(RELEASE)["meta"]["ask"])
    started = call("POST", f"/sessions/{RELEASE}/ask",
                   {"question": "Who fixes the crash?", "scope": scope, "request_id": "r-1"})[1]
    entry = run_job(started)["entry"]
    assert entry["question"] == "Who fixes the crash?" and entry["scope"] == scope and check(entry)
    assert session(RELEASE)["meta"]["ask"][before:] == [entry]
    assert call("DELETE", f"/sessions/{RELEASE}/ask")[0] == 200
    assert session(RELEASE)["meta"]["ask"] == []


def test_a_cancelled_question_ends_its_job_and_saves_nothing():
    started = call("POST", f"/sessions/{RELEASE}/ask", {"question": "crash?", "scope": "session", "request_id": "r-9"})[1]
    assert call("POST", "/sessions/ask/cancel", {"request_id": "r-9"})[1] == {"ok": True, "cancelled": True}
    assert run_job(started) == {"status": "error", "error": "cancelled"}
    assert session(RELEASE)["meta"]["ask"] == []


def test_retranscribe_drops_separated_speakers_and_the_summary():
    started = call("POST", f"/sessions/{RELEASE}/retranscribe", {"engine": "parakeet", "model": "parakeet-tdt-0.6b-v2"})[1]
    progress = [call("GET", f"/jobs/{started['job_id']}")[1].get("progress") for _ in range(2)]
    assert progress[0] < progress[1] < 1
    done = run_job(started)
    lines = transcript_lines(RELEASE)
    assert done["turns"] == len(lines)
    assert {LINE.match(line).group(1) for line in lines} == {"You", "Others"}
    meta = session(RELEASE)["meta"]
    assert meta["summary"] is None and meta["speaker_names"] == {}


@pytest.mark.parametrize("body, speakers, method", [
    ({"retranscribe": False, "diarize_you": False, "num_speakers": 2, "engine": "whisper", "model": "small.en"}, 2,
     "relabel"),
    ({"retranscribe": True, "diarize_you": False, "num_speakers": 0, "engine": "whisper", "model": "small.en"}, 3,
     "retranscribe"),
])
def test_diarize_separates_the_other_voices(body, speakers, method):
    done = run_job(call("POST", f"/sessions/{RELEASE}/diarize", body)[1])
    assert (done["speakers"], done["method"]) == (speakers, method)
    labels = {LINE.match(line).group(1) for line in transcript_lines(RELEASE)}
    assert labels == {"You"} | {f"Speaker {n}" for n in range(1, speakers + 1)}
    assert session(RELEASE)["meta"]["speaker_suggestions"] == done["suggestions"] and done["suggestions"]


@pytest.mark.parametrize("path, body, detail", [
    (f"/sessions/{RELEASE}/retranscribe", {"engine": "remote", "model": "x"}, "not available"),
    (f"/sessions/{RELEASE}/retranscribe", {"engine": "whisper", "model": "  "}, "model"),
    (f"/sessions/{RELEASE}/retranscribe", {"engine": "nope", "model": "x"}, "unknown speech engine"),
    (f"/sessions/{HIRING}/retranscribe", {"engine": "whisper", "model": "small.en"}, "no saved audio"),
    (f"/sessions/{RELEASE}/diarize", {"num_speakers": 21}, "num_speakers"),
    (f"/sessions/{RELEASE}/diarize", {"num_speakers": True}, "num_speakers"),
    (f"/sessions/{RELEASE}/split", {"at_seconds": 0}, "at_seconds"),
    (f"/sessions/{RELEASE}/split", {"at_seconds": 999999}, "nothing to split"),
    ("/sessions/combine", {"session_ids": [RELEASE, RELEASE]}, "two or more"),
    (f"/sessions/{RELEASE}/merge-audio", None, "no audio blocks"),
    (f"/sessions/{RELEASE}/ask", {"question": " ", "scope": "session"}, "question"),
    (f"/sessions/{RELEASE}/speakers", {"names": {"Speaker 1": 3}}, "names"),
])
def test_bad_requests_say_why(path, body, detail):
    status, reply = call("POST", path, body)
    assert status == 400 and detail in reply["detail"]


def test_split_makes_a_second_session_from_that_time_on():
    lines = transcript_lines(RELEASE)
    cut = lines[len(lines) // 2]
    hours, minutes, seconds = (int(p) for p in cut[1:9].split(":"))
    at = hours * 3600 + minutes * 60 + seconds
    reply = call("POST", f"/sessions/{RELEASE}/split", {"at_seconds": at})[1]
    assert reply["audio_split"] is True and reply["id"] != RELEASE
    second = transcript_lines(reply["id"])
    assert len(transcript_lines(RELEASE)) + len(second) == len(lines)
    assert second[0].startswith("[00:00:00] ") and second[0][11:] == cut[11:]
    ids = [s["id"] for s in call("GET", "/sessions")[1]["sessions"]]
    assert ids.index(reply["id"]) == ids.index(RELEASE) - 1
    assert session(RELEASE)["meta"]["summary"] is None


@pytest.mark.parametrize("merge, tracks", [
    (False, ["audio-1", "audio-2", "you-1", "others-1"]),
    (True, ["audio", "you", "others"]),
])
def test_combine_keeps_the_earliest_and_appends_in_order(merge, tracks):
    total = len(transcript_lines(PRICING)) + len(transcript_lines(RELEASE))
    reply = call("POST", "/sessions/combine", {"session_ids": [RELEASE, PRICING], "merge_audio": merge})[1]
    assert reply["id"] == PRICING
    kept = session(PRICING)
    assert [t["track"] for t in kept["audio"]] == tracks
    assert kept["meta"]["combined_from"] == [PRICING, RELEASE] and kept["meta"]["summary"] is None
    assert len(transcript_lines(PRICING)) == total
    assert RELEASE not in [s["id"] for s in call("GET", "/sessions")[1]["sessions"]]
    if not merge:
        assert call("POST", f"/sessions/{PRICING}/merge-audio")[0] == 200
        assert sorted(t["track"] for t in session(PRICING)["audio"]) == ["audio", "others", "you"]


def test_long_session_control_makes_a_transcript_of_that_many_lines():
    reply = call("POST", "/__standin/sessions/long", {"lines": 10000})[1]
    assert len(transcript_lines(reply["id"])) == 10000
    assert call("POST", "/__standin/sessions/long", {"lines": 0})[0] == 400
