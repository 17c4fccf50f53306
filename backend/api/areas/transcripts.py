"""Generated meeting transcripts for the stand-in: long, with several speakers, in the
saved form "[hh:mm:ss] Speaker: text", and the turn and word counts a backend keeps
beside them. Deterministic: the same seed gives the same meeting."""

import random

TOPICS = {
    "release": [
        "The installer build has been green since last night.",
        "QA found one crash on resume from sleep, it's filed with a stack trace.",
        "Can you own the crash fix? We need it before Friday.",
        "I'll take it and send a patch by Wednesday.",
        "The release notes still miss the new export options.",
        "I'll update the release notes once the patch lands.",
        "Quick reminder that the customer demo moved to Thursday.",
        "Do we ship the beta to the design partners this week or next?",
        "Let's send the beta invite to the design partners on Monday.",
        "The auto-update channel needs a staged rollout, ten percent first.",
        "Crash reports from the last build are down by half.",
        "Memory use on long recordings is still creeping up after two hours.",
        "I profiled it yesterday, the waveform cache never gets trimmed.",
        "Can we cap the cache and measure again before the freeze?",
        "The signing certificate expires in March, somebody should renew it.",
        "I'll put the renewal on the ops board today.",
        "Translations for German and Japanese came back this morning.",
        "Two strings overflow the settings dialog in German.",
        "Let's shorten them rather than widen the dialog.",
        "The code freeze is Thursday at noon, no exceptions this time.",
        "What about the accessibility fixes, are they in?",
        "Focus rings are done, the screen reader labels need one more pass.",
        "Then that pass goes first thing tomorrow.",
        "Support asked for a known-issues page before launch.",
        "I can draft it from the open bugs list.",
        "Are we confident about the migration from last year's data folder?",
        "It ran on every test machine, including the one with the old layout.",
        "Good. Then the go or no-go is Friday morning.",
    ],
    "pricing": [
        "Thanks for joining, this is the pricing review.",
        "Our churn is highest on the monthly plan, especially in the first quarter.",
        "An annual discount of fifteen percent tested well with small teams.",
        "Fifteen might cannibalise the teams that already pay yearly.",
        "We could grandfather the existing annual customers.",
        "The sales team wants a seat-based tier for larger companies.",
        "Seat-based pricing makes the on-device story harder to explain.",
        "What did the survey say about willingness to pay?",
        "Most people anchored on what they pay for their note-taking app.",
        "Then the free tier must stay generous, or we lose the comparison.",
        "Please draft the proposal for the board deck.",
        "I'll share a first version on Monday.",
        "Let's include the churn numbers per cohort, not just the average.",
        "And a slide on what competitors charge for local processing.",
        "Do we need legal to look at the refund wording?",
        "Yes, the current text predates the annual plan.",
        "I'd like one price page, not three variants for different regions.",
        "Currency rounding will make that messy in Japan.",
        "Fine, regional prices but one layout.",
        "When do we want this live, before or after the release?",
        "After. Changing both at once makes the numbers unreadable.",
    ],
    "hiring": [
        "Let's go through the hiring pipeline.",
        "Two candidates are at the final stage for the audio role.",
        "The first one has strong signal processing, weaker on product sense.",
        "The second built a transcription tool as a side project.",
        "Schedule the last interviews for next week.",
        "Who can take the system design round on Tuesday?",
        "I can, but I'd like a second interviewer for calibration.",
        "The designer role had forty applications in a week.",
        "Most portfolios are web only, we need someone who has shipped desktop software.",
        "Can we shorten the take-home? People are dropping out at that step.",
        "Let's cap it at three hours and pay for the time.",
        "Offer approvals go through finance now, plan two extra days.",
        "References for the backend candidate came back positive.",
        "Then let's make the offer this week.",
    ],
    "design": [
        "Today we look at the new sessions screen.",
        "The list groups meetings by date, today and yesterday on top.",
        "Long names scroll when you hover them, is that too playful?",
        "I like it, as long as it stops when reduced motion is on.",
        "The transcript colours each speaker, you in the accent colour.",
        "Some of the colours are hard to tell apart for colour-blind users.",
        "The names are always shown next to the colour, so it's not the only cue.",
        "Renaming a speaker should update the transcript right away.",
        "It does, before saving, which felt surprising in testing.",
        "Maybe a small unsaved marker on the Save names button.",
        "The player bar stays at the bottom while you switch screens.",
        "People asked for skip buttons, the standard controls are enough for now.",
        "What happens on a small window, say eight hundred pixels wide?",
        "The right column gets narrow but still usable, I checked.",
        "Let's do a round with three users before we polish further.",
        "I'll book the sessions for Wednesday.",
    ],
    "customer": [
        "Thanks for making time, we wanted to hear how the rollout went.",
        "Overall good, the team records every stand-up now.",
        "The summaries are the part people actually read.",
        "Some summaries miss who agreed to do what.",
        "Would per-person action items help?",
        "Very much, that's what our managers copy by hand today.",
        "Is anyone worried about recordings staying on the laptops?",
        "Security liked that nothing leaves the machine.",
        "They asked whether the trash is emptied automatically.",
        "After thirty days by default, you can change it in settings.",
        "One request: searching across all meetings at once.",
        "You can already ask a question across every saved session.",
        "I didn't know that, we'll try it this week.",
        "We'll send you the notes from this call afterwards.",
    ],
    "allhands": [
        "Welcome everyone to the quarterly all-hands.",
        "First the numbers: active users grew by thirty percent this quarter.",
        "Retention after ninety days is the best it has ever been.",
        "The on-device transcription is now faster than real time on most laptops.",
        "Support tickets per user went down after the onboarding rework.",
        "We opened two new roles, audio engineer and product designer.",
        "Next quarter is about teams: shared digests and task hand-over.",
        "Questions from the chat: will there be a Linux build?",
        "It is in testing, we'll share more next month.",
        "Another question: how do we prioritise feature requests?",
        "We tag every request and review the top ten every two weeks.",
        "Huge thanks to the release team for the smooth launch.",
        "The office closes between the holidays, on-call rota is in the wiki.",
        "That's all, see you at the social on Friday.",
    ],
}

_FILLERS = ["Right.", "Okay.", "Makes sense.", "Agreed.", "Let me check that.", "Sounds good.", "Hm, good point."]


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 3600:02d}:{seconds % 3600 // 60:02d}:{seconds % 60:02d}"


def generate(seed, topic, cast, lines=None, duration_seconds=None):
    """[(seconds, speaker, text)]: a meeting on `topic` among `cast` (labels such as
    "You", "Others", "Speaker 1"), `lines` turns long or filling `duration_seconds`."""
    rng = random.Random(seed)
    bank = TOPICS[topic]
    order = list(range(len(bank)))
    at = rng.randint(1, 5)
    turns = []
    previous = None
    position = 0
    while (lines is not None and len(turns) < lines) or (lines is None and at < duration_seconds):
        choices = [s for s in cast if s != previous] or cast
        speaker = rng.choice(choices)
        if position % len(order) == 0:
            rng.shuffle(order)
        if rng.random() < 0.15:
            text = rng.choice(_FILLERS)
        else:
            text = bank[order[position % len(order)]]
            position += 1
            if rng.random() < 0.3:
                text += " " + bank[order[position % len(order)]]
                position += 1
        turns.append((at, speaker, text))
        previous = speaker
        at += 2 + len(text.split()) // 3 + rng.randint(0, 6)
    return turns


def text_of(turns):
    return "".join(f"[{clock(at)}] {speaker}: {text}\n" if speaker else f"[{clock(at)}] {text}\n"
                   for at, speaker, text in turns)


def parse(text):
    """The saved text back as [(seconds, speaker, text)]; lines in another form are kept
    with speaker None."""
    turns = []
    for line in text.splitlines():
        if not line.strip():
            continue
        stamp, _, rest = line.partition("] ")
        try:
            hours, minutes, seconds = (int(part) for part in stamp.lstrip("[").split(":"))
            at = hours * 3600 + minutes * 60 + seconds
        except ValueError:
            turns.append((0, None, line))
            continue
        speaker, colon, said = rest.partition(": ")
        turns.append((at, speaker, said) if colon else (at, None, rest))
    return turns


def counts(turns):
    """The turn and word counts of `meta` for these turns."""
    by_speaker = {"You": 0, "Others": 0, "unlabeled": 0}
    for _, speaker, _ in turns:
        key = speaker if speaker in ("You", "Others") else "unlabeled"
        by_speaker[key] += 1
    return {
        "turns": {"total": len(turns), "by_speaker": by_speaker},
        "words_total": sum(len(text.split()) for _, _, text in turns),
    }
