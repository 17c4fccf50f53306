"""/config/prompts: the language-model instructions the user may override, per feature.

GET answers ``{"prompts": [PromptSpec…]}``, each with the stored ``override`` (null when
none); PUT takes ``{"prompts": {id: text}}``, where an empty text goes back to the default.
The trigger-capture prompt is the default instruction of the voice-trigger rules.
"""

from backend.api.areas import config
from backend.api.routes import route
from backend.api.store import BadRequest

GROUNDING = ("Use only what is actually said in the transcript. Never invent names, numbers, dates or "
             "commitments; when something is unclear, say so.")

PROMPTS = [
    {"id": "session_summary", "group": "Sessions", "label": "Session summary",
     "description": "Writes the meeting notes when a session is summarized, by hand or when a recording stops.",
     "default": ("Write concise meeting notes for this session: what happened, the decisions taken, the action "
                 "items with their owners, and the questions left open. Keep each section short and use the "
                 "speakers' names where the transcript gives them."),
     "placeholders": [{"token": "{transcript}", "hint": "the session's transcript"},
                      {"token": "{title}", "hint": "the session's label"}],
     "locked_prefix": GROUNDING,
     "locked_suffix": "Answer in Markdown with the headings:\n## Summary\n## Decisions\n## Action items\n## Open questions"},
    {"id": "session_ask", "group": "Sessions", "label": "Ask about a session",
     "description": "Answers a question about one session or about all of them.",
     "default": ("Answer the question from the transcript. Quote the speaker when it helps, and say plainly when "
                 "the transcript does not contain the answer."),
     "placeholders": [{"token": "{question}", "hint": "what the user asked"},
                      {"token": "{transcript}", "hint": None}],
     "locked_prefix": GROUNDING, "locked_suffix": None},
    {"id": "trigger_capture", "group": "Live capture", "label": "Voice-trigger capture",
     "description": "What a voice trigger writes up when its phrase is heard; each rule may replace it.",
     "default": "Write up the item that was just asked for in one or two clear sentences, with who and when if said.",
     "placeholders": [{"token": "{label}", "hint": "the rule's label"},
                      {"token": "{context}", "hint": "the last minute of the transcript"}],
     "locked_prefix": None, "locked_suffix": "Reply with the item's text only."},
    {"id": "question_detection", "group": "Live capture", "label": "Questions aimed at you",
     "description": "Decides whether the other side just asked the user something.",
     "default": "Decide whether the last lines ask the user a question directly, by name or by context.",
     "placeholders": [{"token": "{names}", "hint": "your name and nicknames"}],
     "locked_prefix": None, "locked_suffix": 'Reply with JSON: {"asked": true|false, "question": "…"}'},
    {"id": "briefing_today", "group": "Sessions", "label": "Today's briefing",
     "description": "Writes the daily briefing from mail, calendar and messages.",
     "default": "Brief me on what arrived since yesterday evening and what today's meetings need from me.",
     "placeholders": [], "locked_prefix": GROUNDING, "locked_suffix": None},
]


def _overrides(store):
    return config.section(store, "prompts")["overrides"]


def current_text(store, prompt_id):
    """The text in force for ``prompt_id``: its override, else its default."""
    prompt = next(p for p in PROMPTS if p["id"] == prompt_id)
    with store.lock:
        return _overrides(store).get(prompt_id) or prompt["default"]


@route("GET", "/config/prompts")
def get_prompts(store, query, body):
    with store.lock:
        overrides = _overrides(store)
        return {"prompts": [dict(prompt, placeholders=[dict(p) for p in prompt["placeholders"]],
                                 override=overrides.get(prompt["id"])) for prompt in PROMPTS]}


@route("PUT", "/config/prompts")
def put_prompts(store, query, body):
    given = body.get("prompts") if isinstance(body, dict) else None
    if not isinstance(given, dict):
        raise BadRequest("prompts must be an object of prompt id to text")
    known = {prompt["id"] for prompt in PROMPTS}
    for prompt_id, text in given.items():
        if prompt_id not in known:
            raise BadRequest(f"unknown prompt {prompt_id}")
        if not isinstance(text, str):
            raise BadRequest(f"the text of {prompt_id} must be a string")
    with store.lock:
        overrides = _overrides(store)
        for prompt_id, text in given.items():
            if text.strip():
                overrides[prompt_id] = text
            else:
                overrides.pop(prompt_id, None)
    return get_prompts(store, query, None)
