"""The Sessions screen in the real window against the stand-in backend, one shell for the
module: the list by date, a transcript with speaker names, renaming a speaker and the
session, a summary job to its end, a summary the model can't run (the engine's banner),
speaker separation with progress, a question, playing audio, the trash and back; and, in
a shell of its own, a link in a summary."""

from __future__ import annotations

import json
import re

import pytest

from support import png
from support.frame import wait_connection
from support.harness import wait_until
from support.page_actions import click
from support.standin import StandinClient

RELEASE = "20260302-093000"
PRICING = "20260301-141500"
HIRING = "20260227-160000"


def js(session, script, *args):
    return session.driver.execute_script(script, *args)


def click_nav(session, label: str) -> None:
    click(session, button(session, "header nav", label))


def open_sessions(session) -> None:
    if js(session, "return !!document.querySelector('.sessions-screen');"):
        return
    click_nav(session, "Sessions")
    wait_until(lambda: js(session, "return document.querySelectorAll('[data-session-id]').length;") >= 5,
               timeout=30, what="the sessions list")


def select(session, session_id: str) -> None:
    click(session, f"[data-session-id='{session_id}'] .session-select")
    wait_until(lambda: js(session, "const b = document.querySelector('[data-testid=transcript]');"
                                   "return b && b.getAttribute('aria-busy') === 'false' && !!b.querySelector('.transcript-line');"),
               timeout=30, what=f"the transcript of {session_id}")


def texts(session, css: str) -> list[str]:
    return js(session, "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());", css)


def button(session, scope: str, label: str) -> str:
    """A selector for the button under `scope` whose text (or aria-label) is `label`."""
    found = js(session, """
        const [scope, label] = arguments;
        document.querySelectorAll('[data-test-target]').forEach((e) => e.removeAttribute('data-test-target'));
        const match = [...document.querySelectorAll(scope + ' button')]
          .find((b) => (b.textContent.trim() || b.getAttribute('aria-label')) === label);
        if (match) match.setAttribute('data-test-target', label);
        return !!match;""", scope, label)
    assert found, f"no button {label!r} in {scope}"
    return f"[data-test-target={json.dumps(label)}]"


def requests(standin: StandinClient, method: str, path: str) -> list[dict]:
    return [r for r in standin.journal() if r["method"] == method and r["path"] == path]


@pytest.fixture(scope="module")
def screen(module_shell):
    wait_connection(module_shell, "connected", timeout=40)
    open_sessions(module_shell)
    return module_shell


@pytest.fixture(scope="module")
def standin(screen):
    return StandinClient(screen.data_dir)


def test_the_list_by_date_and_a_transcript_with_speaker_names(screen):
    groups = texts(screen, "[data-testid=session-list] button[aria-expanded]")
    assert [g.split("\n")[0] for g in groups][:2] == ["Today", "Yesterday"] or groups[0].startswith("Today"), groups
    assert any(g.startswith("Older") for g in groups)
    screen.axe_check(what="the sessions list, nothing selected")

    select(screen, RELEASE)
    shown = texts(screen, "[data-testid=transcript] .transcript-speaker")
    assert "Priya" in shown and "Speaker 2" not in shown and "Speaker 1" in shown and "You" in shown
    statistics = js(screen, "return document.querySelector('[data-testid=session-statistics]').textContent;")
    assert re.fullmatch(r"\d+ turns   •   You \d+ · Others \d+ · unlabeled \d+   •   30:35   •   \d+ words", statistics), statistics
    side = texts(screen, "[data-testid=session-side] p")
    assert any(t.startswith("Looks like") and "Jonas" in t and t.endswith("82%") for t in side), side
    screen.axe_check(what="a session with its transcript")


def test_rename_a_speaker_and_the_session(screen, standin):
    open_sessions(screen)
    select(screen, RELEASE)
    click(screen, "input[aria-label='Name of Speaker 1']")
    screen.driver.press(*"Jonas")
    wait_until(lambda: "Jonas" in texts(screen, "[data-testid=transcript] .transcript-speaker"), timeout=10, what="the new name in the transcript")
    click(screen, button(screen, "[data-testid=session-side]", "Save names"))
    saved = wait_until(lambda: requests(standin, "POST", f"/sessions/{RELEASE}/speakers"), timeout=10, what="saved names")
    assert json.loads(saved[-1]["body"]) == {"names": {"Speaker 2": "Priya", "Speaker 1": "Jonas"}}

    row = f"[data-session-id='{RELEASE}']"
    click(screen, f"{row} button[aria-label='Rename session Release sync']")
    wait_until(lambda: js(screen, "return document.activeElement && document.activeElement.getAttribute('aria-label');")
               == "Session name", timeout=10, what="the rename box focused")
    screen.driver.press(*"Weekly release", "Enter")
    wait_until(lambda: texts(screen, f"{row} .session-name") == ["Weekly release"], timeout=10, what="the new label")
    assert texts(screen, "[data-testid=session-detail] h2") == ["Weekly release"]
    # Back to how the module found it.
    click(screen, f"{row} button[aria-label='Rename session Weekly release']")
    screen.driver.press(*"Release sync", "Enter")
    wait_until(lambda: texts(screen, f"{row} .session-name") == ["Release sync"], timeout=10, what="the label back")


def test_a_summary_job_runs_to_its_end(screen, standin):
    open_sessions(screen)
    select(screen, PRICING)
    standin.call("DELETE", "/__standin/journal")
    click(screen, button(screen, "[data-testid=session-side]", "Summarize"))
    wait_until(lambda: "Summarizing…" in texts(screen, "[data-testid=session-side] button"), timeout=5,
               what="the running summary")
    wait_until(lambda: js(screen, "return [...document.querySelectorAll('[data-testid=session-side] .markdown h2')]"
                                  ".map((h) => h.textContent);") == ["Pricing review"], timeout=30, what="the summary")
    wait_until(lambda: "Re-summarize" in texts(screen, "[data-testid=session-side] button"), timeout=10,
               what="the Re-summarize button")
    polls = [r for r in standin.journal() if r["path"].startswith("/jobs/")]
    assert len(polls) >= 3, polls
    assert any(t.startswith("Generated ") and t.endswith(" · llama3.1:8b") for t in texts(screen, "[data-testid=session-side] p"))

    click(screen, "button[aria-label='View summary full screen']")
    wait_until(lambda: texts(screen, "[role=dialog] [role=heading]"), timeout=10, what="the full-screen summary")
    heading = texts(screen, "[data-testid=session-detail] h2")[0]
    assert texts(screen, "[role=dialog] [role=heading]") == [f"Summary — {heading}"]
    screen.axe_check("[role=dialog]", what="the full-screen summary")
    screen.driver.press("Escape")
    wait_until(lambda: not js(screen, "return !!document.querySelector('[role=dialog]');"), timeout=10,
               what="the dialog closed by Escape")


def test_a_summary_the_model_cannot_run_raises_the_engine_banner(screen, standin):
    open_sessions(screen)
    select(screen, PRICING)
    standin.add_rule({"path": f"/sessions/{PRICING}/summarize", "method": "POST", "status": 503,
                      "body": {"detail": "model 'llama3.1:8b' not found, try pulling it first"}, "times": 1})
    side = texts(screen, "[data-testid=session-side] button")
    click(screen, button(screen, "[data-testid=session-side]", "Re-summarize" if "Re-summarize" in side else "Summarize"))
    wait_until(lambda: js(screen, "return !!document.querySelector('[data-testid=model-unavailable-banner]');"),
               timeout=20, what="the model-unavailable banner")
    wait_until(lambda: not js(screen, "return [...document.querySelectorAll('[data-testid=session-side] button')]"
                                      ".some((b) => b.textContent.trim() === 'Summarizing…');"),
               timeout=10, what="the summary request ended")
    assert not [t for t in texts(screen, "[data-testid=session-side] [role=alert]") if t.startswith("Couldn't summarize")]
    screen.axe_check(what="the model-unavailable banner over the Sessions screen")
    click(screen, button(screen, "[data-testid=model-unavailable-banner]", "Dismiss"))
    wait_until(lambda: not js(screen, "return !!document.querySelector('[data-testid=model-unavailable-banner]');"),
               timeout=10, what="the banner dismissed")


def test_speaker_separation_reports_its_progress_and_result(screen):
    open_sessions(screen)
    select(screen, PRICING)
    click(screen, "[data-testid=separate-speakers] input[type=number]")
    js(screen, "document.querySelector('[data-testid=separate-speakers] input[type=number]').select();")
    screen.driver.press("2")
    click(screen, button(screen, "[data-testid=separate-speakers]", "Separate speakers"))
    seen = set()

    def finished():
        message = texts(screen, "[data-testid=separate-speakers] p[role=status]")
        seen.update(message)
        return any(m.startswith("Found ") for m in message)

    wait_until(finished, timeout=40, interval=0.1, what="the separation's result")
    assert "Separating speakers… 25% (on-device)" in seen and "Separating speakers… 50% (on-device)" in seen, seen
    assert texts(screen, "[data-testid=separate-speakers] p[role=status]") == [
        "Found 2 speakers, recognized 2 from past sessions. re-summarize if you want an updated summary."]
    # The transcript is read again after the result shows.
    wait_until(lambda: (lambda labels: {"Speaker 1", "Speaker 2"} <= labels or {"Priya", "Jonas"} & labels)(
        set(texts(screen, "[data-testid=transcript] .transcript-speaker"))), timeout=30, what="the separated speakers")


def test_ask_a_question(screen):
    open_sessions(screen)
    select(screen, RELEASE)
    click(screen, "textarea[aria-label='Ask a question about the transcript']")
    screen.driver.press(*"Who fixes the crash?", "Enter")
    wait_until(lambda: any(t.startswith("Who fixes the crash?") for t in texts(screen, "[data-testid=ask-thread] p")),
               timeout=10, what="the pending question")
    # An answer's box is drawn at once, its text once the Markdown renderer is in.
    wait_until(lambda: any(texts(screen, "[data-testid=ask-thread] .markdown")), timeout=30, what="the answer")
    assert texts(screen, "[data-testid=ask-thread] .ask-question")[-1] == "Who fixes the crash?"
    assert "crash" in texts(screen, "[data-testid=ask-thread] .markdown")[-1]
    screen.axe_check(what="the Ask block with an answer")


def test_play_audio(screen):
    open_sessions(screen)
    select(screen, RELEASE)
    wait_until(lambda: js(screen, "return document.querySelectorAll('[data-testid=player-bar] audio').length;") == 2,
               timeout=30, what="two players in the bar")
    # The native controls' play button sits at the left end; a real click counts as the
    # user's gesture that playback needs.
    x, y = js(screen, "const r = document.querySelector('[data-testid=player-bar] audio[data-track=you]')"
                      ".getBoundingClientRect(); return [Math.round(r.left + 16), Math.round(r.top + r.height / 2)];")
    screen.driver.command("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
        {"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    screen.driver.command("DELETE", "/actions")
    state = "const a = document.querySelector('[data-testid=player-bar] audio[data-track=you]'); return [a.paused, a.currentTime];"
    wait_until(lambda: js(screen, state)[0] is False, timeout=20, what="the player playing")
    first = js(screen, state)[1]
    wait_until(lambda: js(screen, state)[1] > first + 0.3, timeout=20, what="the playing time advancing")
    screen.axe_check("[data-testid=player-bar]", what="the player bar")
    click(screen, "[aria-label='Stop and close the player']")
    wait_until(lambda: js(screen, "return !document.querySelector('[data-testid=player-bar]');"), timeout=10,
               what="the player closed")


def test_a_typed_speaker_name_survives_save_names_followed_by_merge_audio(screen, standin):
    """Names saved (Speaker 1 "Ann"), then "Bob" typed for Speaker 2 and not saved, then Merge
    audio: once the session has been read again, "Bob" is still in its box."""
    open_sessions(screen)
    allhands = next(s["id"] for s in standin.call("GET", "/sessions")["sessions"] if s.get("meeting") == "Quarterly all-hands")
    select(screen, allhands)
    box = "input[aria-label='Name of Speaker {}']".format
    click(screen, box(1))
    screen.driver.press(*"Ann")
    click(screen, button(screen, "[data-testid=session-side]", "Save names"))
    stored = lambda: next(s for s in standin.call("GET", "/sessions")["sessions"] if s["id"] == allhands)  # noqa: E731
    wait_until(lambda: stored()["meta"]["speaker_names"] == {"Speaker 1": "Ann"}, timeout=10, what="the saved name")
    wait_until(lambda: "Save names" in texts(screen, "[data-testid=session-side] button"), timeout=10, what="the save ended")
    click(screen, box(2))
    screen.driver.press(*"Bob")

    since = standin.last_seq()
    click(screen, button(screen, "[data-testid=session-side]", "Merge audio into one file per track"))
    wait_until(lambda: f"GET /sessions/{allhands}/transcript" in standin.requested(since), timeout=20,
               what="the session read again after the merge")
    wait_until(lambda: js(screen, "return document.querySelector('[data-testid=transcript]').getAttribute('aria-busy');") == "false"
               and not [t for t in texts(screen, "[data-testid=session-side] button") if t.startswith("Merg")],
               timeout=20, what="the merge ended")
    assert [a["track"] for a in stored()["audio"]] == ["you", "others"]
    assert js(screen, "return [arguments[0], arguments[1]].map((css) => document.querySelector(css).value);", box(1), box(2)) == ["Ann", "Bob"]


def test_move_a_session_to_the_trash_and_back(screen, standin):
    open_sessions(screen)
    row = f"[data-session-id='{HIRING}']"
    click(screen, f"{row} button[aria-label='Move session Hiring check-in to Trash']")
    wait_until(lambda: js(screen, "return !!document.querySelector('[role=dialog]');"), timeout=10, what="the question")
    assert texts(screen, "[role=dialog] [role=heading]") == ["Move this session to Trash?"]
    screen.axe_check("[role=dialog]", what="the trash question")
    click(screen, button(screen, "[role=dialog]", "Move to Trash"))
    wait_until(lambda: not js(screen, f"return !!document.querySelector(\"{row}\");"), timeout=10, what="the row gone")
    assert requests(standin, "DELETE", f"/sessions/{HIRING}")

    # Back from the Trash: the newest trashed session comes first there.
    click(screen, button(screen, "header nav", "More"))
    wait_until(lambda: js(screen, "return !!document.querySelector('[role=menuitem]');"), timeout=10, what="the More menu")
    js(screen, "[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Trash')"
               ".setAttribute('data-test-target', 'Trash');")
    click(screen, "[data-test-target=Trash]")
    wait_until(lambda: js(screen, "return document.querySelectorAll('[data-testid=trashed-session]').length;") >= 1,
               timeout=20, what="the trashed sessions")
    click(screen, button(screen, "[data-testid=trashed-session]:first-child", "Restore"))
    wait_until(lambda: requests(standin, "POST", f"/sessions/{HIRING}/restore"), timeout=10, what="the restore")
    click_nav(screen, "Sessions")
    wait_until(lambda: js(screen, f"return !!document.querySelector(\"{row}\");"), timeout=20, what="the row back")


CTRL, SHIFT, ENTER, ESCAPE = "\ue009", "\ue008", "\ue007", "\ue00c"
# The highlight colours over a white row (app.css): a match, and the current one.
MATCH_PAINT, CURRENT_PAINT = (253, 229, 167), (245, 158, 11)

# The find bar's counter, and the current match's text while it lies inside the visible
# part of `box` (else null).
CURRENT_MATCH = """
const box = document.querySelector(arguments[0]);
const count = document.querySelector('[data-testid=find-count]')?.textContent ?? null;
const current = CSS.highlights.get('find-current');
const range = current && [...current][0];
if (!range) return [count, null];
const r = range.getBoundingClientRect(), b = box.getBoundingClientRect();
const shown = box.contains(range.startContainer) && r.top >= b.top && r.bottom <= b.bottom;
return [count, shown ? range.toString().toLowerCase() : null];
"""


def find_count(session) -> str | None:
    return js(session, "return document.querySelector('[data-testid=find-count]')?.textContent ?? null;")


def paint(session) -> tuple[int, int]:
    """Pixels of the window painted in the match and the current-match colours, once two
    frames have shown the page as it is now."""
    session.driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
    image = png.decode(session.driver.screenshot())
    return image.count(MATCH_PAINT, 8), image.count(CURRENT_PAINT, 8)


def open_find(session, query: str) -> None:
    js(session, "document.activeElement?.blur();")
    session.driver.chord(CTRL, "f")
    wait_until(lambda: js(session, "return document.activeElement?.getAttribute('aria-label') === 'Search text';"),
               timeout=10, what="the find field focused")
    session.driver.press(*query)


def current_match(session, box: str) -> list:
    """[the find bar's counter, the current match's text lower-cased while shown in `box`]."""
    return js(session, CURRENT_MATCH, box)


def step_through_every_match(session, box: str, query: str, total: int) -> None:
    """Steps with Enter from the first match through all `total` of them and round to the
    first again; each current match is shown inside `box`."""
    numbers = [*range(1, total + 1), 1]
    for step, number in enumerate(numbers):
        wait_until(lambda: current_match(session, box) == [f"{number}/{total}", query], timeout=10,
                   what=f"match {number} of {total} shown")
        if step < len(numbers) - 1:
            session.driver.press(ENTER)


def test_find_reaches_every_line_of_a_long_session_and_leaves_no_paint(screen, standin):
    long_id = standin.call("POST", "/__standin/sessions/long", {"lines": 400})["id"]
    click_nav(screen, "Board")
    open_sessions(screen)
    select(screen, long_id)
    assert int(js(screen, "return document.querySelector('[data-testid=transcript]').dataset.lines;")) == 400
    # Only some lines are drawn; every one holding the word counts.
    text = standin.call("GET", f"/sessions/{long_id}/transcript")["text"]
    total = sum(line.lower().count("linux") for line in text.splitlines())
    drawn = js(screen, "return [...document.querySelectorAll('.transcript-line')].filter((l) => /linux/i.test(l.textContent)).length;")
    assert total > 20 and drawn < total, (total, drawn)

    # Resizing the window and scrolling with the transcript open raise no error (the page
    # logs every one): the rows' size observations never loop.
    js(screen, "window.__errors = []; addEventListener('error', (event) => window.__errors.push(event.message));")
    rect = screen.driver.window_rect()
    for width, height in ((820, 520), (1300, 800), (rect["width"], rect["height"])):
        screen.driver.set_window_rect(width=width, height=height)
        wait_until(lambda: js(screen, "return innerWidth;") == width, timeout=5, what=f"a window {width} wide")
        js(screen, "document.querySelector('[data-testid=transcript]').scrollTop += 900;")
        screen.driver.execute_async_script("const done = arguments[0]; setTimeout(() => requestAnimationFrame(() => done(null)), 300);")
    assert js(screen, "return window.__errors;") == []
    js(screen, "document.querySelector('[data-testid=transcript]').scrollTop = 0;")
    before = paint(screen)

    # Typing: the highlights of the shorter queries go as the query grows.
    open_find(screen, "linuxes")
    wait_until(lambda: find_count(screen) == "0/0", timeout=10, what="no match for the longer word")
    assert paint(screen) == before
    screen.driver.press("\ue003", "\ue003")  # Backspace twice: "linux"
    wait_until(lambda: find_count(screen) == f"1/{total}", timeout=10, what=f"all {total} matches")
    # The current match is painted (the others drawn may lie outside the view).
    assert paint(screen)[1] > before[1]
    screen.axe_check(what="find on a long transcript")

    step_through_every_match(screen, "[data-testid=transcript]", "linux", total)

    screen.driver.press(ESCAPE)
    wait_until(lambda: find_count(screen) is None, timeout=5, what="the find bar closed")
    assert paint(screen) == before
    standin.call("DELETE", f"/sessions/{long_id}")


def test_find_reaches_every_row_of_a_long_session_list(screen, standin):
    kept = standin.call("POST", "/__standin/sessions/fill", {"count": 0})["count"]
    standin.call("POST", "/__standin/sessions/fill", {"count": kept + 150})
    try:
        click_nav(screen, "Board")
        open_sessions(screen)
        wait_until(lambda: js(screen, "return document.querySelector('[data-testid=session-list]').dataset.count;")
                   == str(kept + 150), timeout=30, what="the longer list")
        open_find(screen, "planning meeting 1")
        # "Planning meeting 1", "…10" to "…19" and "…100" to "…150": 62 rows, most not drawn.
        wait_until(lambda: find_count(screen) == "1/62", timeout=10, what="every row's match")
        screen.driver.chord(SHIFT, ENTER)
        wait_until(lambda: current_match(screen, "[data-testid=session-list] .overflow-y-auto")
                   == ["62/62", "planning meeting 1"], timeout=10, what="the last row's match shown")
        screen.driver.press(ESCAPE)
        wait_until(lambda: find_count(screen) is None, timeout=5, what="the find bar closed")
    finally:
        standin.call("POST", "/__standin/sessions/fill", {"count": kept})
        click_nav(screen, "Board")
        open_sessions(screen)


def test_a_link_in_a_summary_goes_to_the_system_handler(launch_shell, recorder):
    session = launch_shell()
    wait_connection(session, "connected", timeout=40)
    open_sessions(session)
    select(session, RELEASE)
    # The summary's links come once the Markdown renderer, fetched on first use, is in.
    link = "[data-testid=session-side] .markdown a[href^='https://tessavo.app/']"
    wait_until(lambda: js(session, "return !!document.querySelector(arguments[0]);", link), timeout=30,
               what="the summary's link")
    click(session, link)
    recorder.wait_for(lambda urls: "https://tessavo.app/docs/release-checklist" in urls)
    assert js(session, "return location.protocol;") == "tessavo:"
    assert js(session, "return !!document.querySelector('.sessions-screen');")
