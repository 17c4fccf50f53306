"""The stand-in recorder: its scripted timeline, status replies and control."""

import pytest

from backend.api.areas import recording
from backend.api.tests.test_fixture import call


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def advance_ms(self, ms):
        self.now += ms / 1000


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(recording, "clock", fake)
    return fake


@pytest.fixture(autouse=True)
def fresh():
    assert call("POST", "/__standin/reset")[0] == 200
    yield
    call("POST", "/__standin/reset")


def script(**fields):
    status, reply = call("POST", "/__standin/recording", fields)
    assert status == 200, reply


def start():
    status, reply = call("POST", "/recording/start", {"device": None, "system_device": None})
    assert status == 200, reply
    return reply


def status(since=None):
    path = "/recording/status" if since is None else f"/recording/status?since_ev={since}"
    code, reply = call("GET", path)
    assert code == 200, reply
    return reply


def test_a_recording_goes_from_starting_to_recording_with_lines_in_order(clock):
    script(starting_ms=500, lines=[{"at_ms": 600, "speaker": "You", "text": "Hello"},
                                   {"at_ms": 900, "text": "Hi there"}])
    started = start()
    assert (started["state"], started["session_id"], started["lines"]) == ("starting", "rec-1", [])
    clock.advance_ms(700)
    first = status(0)
    assert first["state"] == "recording"
    assert [(line["seq"], line["speaker"], line["text"], line["final"]) for line in first["lines"]] == [
        (1, "You", "Hello", True)]
    clock.advance_ms(300)
    later = status(first["ev"])
    assert [event["line"]["text"] for event in later["events"]] == ["Hi there"]
    assert later["ev"] == first["ev"] + 1


def test_provisional_lines_become_final_and_retractions_are_events(clock):
    script(starting_ms=0, lines=[{"at_ms": 100, "text": "draft", "provisional_ms": 200},
                                 {"at_ms": 150, "text": "gone"}],
           retractions=[{"at_ms": 400, "seq": 2}])
    start()
    clock.advance_ms(200)
    snapshot = status(0)
    assert [(line["text"], line["final"]) for line in snapshot["lines"]] == [("draft", False), ("gone", True)]
    clock.advance_ms(300)
    events = status(snapshot["ev"])["events"]
    assert [(event["type"], event["seq"], event.get("line", {}).get("final")) for event in events] == [
        ("line", 1, True), ("retract", 2, None)]


def test_a_stream_delivers_its_lines_at_the_rate(clock):
    script(starting_ms=0, lines=[], stream={"count": 100, "per_second": 20})
    start()
    clock.advance_ms(1000)
    assert len(status(0)["lines"]) == 21  # the first at 0 ms, then one every 50 ms
    clock.advance_ms(5000)
    assert len(status(0)["lines"]) == 100


@pytest.mark.parametrize("fields, after_ms, expect", [
    ({"mic_error": {"from_ms": 100, "to_ms": 300}}, 200, {"mic_error": "input device lost"}),
    ({"mic_error": {"from_ms": 100, "to_ms": 300}}, 400, {"mic_error": None}),
    ({"error": {"at_ms": 100, "text": "model crashed"}}, 200, {"state": "error", "error": "model crashed"}),
    ({"alerts": [{"at_ms": 100, "kind": "question", "text": "Can you?"}]}, 200,
     {"alerts": [{"kind": "question", "text": "Can you?"}]}),
    ({"llm": {"reachable": False, "error": "timeout"}}, 0, {"llm": {"reachable": False, "error": "timeout"}}),
    ({"levels": {"input": 0.5}}, 0, {"levels": {"input": 0.5}}),
    # A list is a meter's readings, one every 100 ms, from the start of the recording on.
    ({"levels": {"input": [0.1, 0.4, 0.2], "system": 0.05}}, 450, {"levels": {"input": 0.4, "system": 0.05}}),
])
def test_scripted_conditions_show_in_the_status(clock, fields, after_ms, expect):
    script(starting_ms=0, lines=[], **fields)
    start()
    clock.advance_ms(after_ms)
    reply = status(0)
    for key, value in expect.items():
        assert reply.get(key) == value, key


def test_an_alert_is_carried_once(clock):
    script(starting_ms=0, lines=[], alerts=[{"at_ms": 10, "text": "Asked?"}])
    start()
    clock.advance_ms(20)
    assert status(0)["alerts"] == [{"kind": "question", "text": "Asked?"}]
    assert "alerts" not in status(0)


def test_call_audio_loss_needs_call_audio(clock):
    script(starting_ms=0, lines=[], system_audio_error={"at_ms": 0, "kind": "screen_recording_permission"})
    start()
    assert "system_audio_error" not in status(0)
    call("POST", "/recording/system_device", {"system_device": "system"})
    assert status(0)["system_audio_error"] == {"kind": "screen_recording_permission"}


def test_mute_stop_and_quick_notes(clock):
    script(starting_ms=0, lines=[], stop_ms=0, transcript_path="/t/a.md", extraction="1 to-do added")
    assert call("POST", "/recording/quick_note", {"kind": "summary"})[0] == 409
    start()
    clock.advance_ms(10)
    assert call("POST", "/recording/mic_muted", {"muted": True})[1]["mic_muted"] is True
    code, note = call("POST", "/recording/quick_note", {"kind": "question"})
    assert code == 200 and note["note"]["text"]
    assert call("POST", "/recording/stop")[1] == {"transcript_path": "/t/a.md", "extraction": "1 to-do added"}
    assert status()["state"] == "idle"
    assert call("POST", "/recording/stop")[0] == 409
    assert start()["session_id"] == "rec-2"


@pytest.mark.parametrize("path, body, status_code", [
    ("/recording/start", {"device": "x", "system_device": None}, 400),
    ("/recording/start", {"device": None}, 400),
    ("/recording/start", {"device": None, "system_device": True}, 400),
    ("/recording/mic_muted", {"muted": "yes"}, 400),
    ("/recording/quick_note", {"kind": "poem"}, 400),
    ("/__standin/recording", {"nonsense": 1}, 400),
])
def test_bad_requests(path, body, status_code):
    code, reply = call("POST", path, body)
    assert code == status_code and reply["detail"]


@pytest.mark.parametrize("granted", [True, False])
def test_preflights_follow_the_script(granted):
    script(mic_granted=granted, system_audio_granted=granted)
    assert call("POST", "/recording/preflight_mic")[1] == {"granted": granted}
    assert call("POST", "/recording/preflight_system_audio")[1] == {"granted": granted}


def test_consent_is_stored():
    assert call("GET", "/config/consent")[1] == {"others_dont_ask": False}
    call("PUT", "/config/consent", {"others_dont_ask": True})
    assert call("GET", "/config/consent")[1] == {"others_dont_ask": True}
