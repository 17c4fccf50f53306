"""/integrations/items, /integrations/briefings, /integrations/digest and /integrations/ask:
what the connectors synced, with summaries, action items, briefings and questions.

Item times are seeded relative to the moment of the seed, so "2h ago" stays true in a
demo; every finished sync adds one fresh item per capability of its connector.
"""

import time

from backend.api.routes import field, route
from backend.api.store import BadRequest

PERIODS = {"today": (0, 86_400), "yesterday": (86_400, 172_800), "week": (0, 7 * 86_400)}
CAPABILITIES = ("email", "calendar", "messages", "issues")

# (minutes ago, connector, capability, subject, author, summary, preview, tasks, url)
_ITEMS = [
    (35, "int-1", "email", "Contract renewal — redlines attached", "Lena Fischer <lena@contoso.example>",
     "Legal sent the redlined renewal. Two clauses need your sign-off before Friday: liability cap and the "
     "data-processing annex.", "", [("t-20", "pending", "Review liability cap and DPA clauses")],
     "https://mail.example.com/message/8812"),
    (80, "int-1", "calendar", "Design review: onboarding flow", "Priya Raman",
     "Tomorrow 10:00–11:00 in Room 4B. Bring the latest prototype.", "", [],
     "https://calendar.example.com/event/4471"),
    (140, "int-2", "messages", "#release: installer is green", "Jonas Weber",
     "", "Installer build passed on all three platforms, tagging rc2 after lunch.", [], ""),
    (310, "int-1", "email", "", "noreply@travel.example",
     "", "Your itinerary for the Lisbon offsite has changed: new departure time 07:40.", [],
     "message:%3C8812@travel.example%3E"),
    (600, "int-1", "calendar", "", "",
     "", "Focus time (blocked)", [], ""),
    (26 * 60, "int-2", "messages", "DM from Marco", "Marco Bianchi",
     "Marco asks whether the pricing proposal can slip to Tuesday.",
     "", [("t-21", "approved", "Reply to Marco about the pricing deadline")], "file:///home/dana/notes.txt"),
    (3 * 24 * 60, "int-1", "email", "Quarterly board pack — draft", "CFO Office",
     "Draft board pack for Q1. Revenue section still missing the churn chart.", "",
     [("t-22", "pending", "Add the churn chart to the board pack"), ("t-23", "executed", "Send numbers to CFO")],
     "https://mail.example.com/message/8790"),
    (9 * 24 * 60, "int-1", "email", "Welcome to the design partner programme", "Partners Team",
     "", "Thanks for joining! Here is what to expect in the first month.", [], "https://mail.example.com/message/8601"),
]

_BRIEFINGS = [
    (26, "## Needs your attention\n- **Contract renewal**: sign off the liability cap and DPA by Friday.\n"
         "- Marco asks to move the pricing proposal to Tuesday.\n\n## Meetings\n- Design review tomorrow 10:00.\n\n"
         "## Can skip\n- Newsletter and travel notices."),
    (50, "## Needs your attention\n- Board pack draft is missing the churn chart.\n\n## Meetings\n- None today."),
]


def _item(minutes, connector, cap, subject, author, summary, preview, tasks, url, now):
    return {
        "item_id": f"item-{connector}-{minutes}", "instance_id": connector, "capability": cap, "subject": subject,
        "author": author, "summary": summary, "preview": preview,
        "tasks": [{"id": tid, "status": status, "task": text} for tid, status, text in tasks],
        "url": url, "ts": now - minutes * 60,
    }


def seed():
    now = int(time.time())
    return {
        "digest_items": [_item(*fields, now=now) for fields in _ITEMS],
        "briefings": [{"id": f"b-{hours}", "created_at": now - hours * 3600, "body": body} for hours, body in _BRIEFINGS],
    }


def add_synced_item(store, record, capability, stamp):
    """One fresh item from a finished sync (called under store.lock)."""
    subjects = {"email": "New message", "calendar": "New event", "messages": "New message in #general",
                "issues": "New issue assigned to you"}
    store.data["digest_items"].insert(0, {
        "item_id": store.new_id("item"), "instance_id": record["instance_id"], "capability": capability,
        "subject": f"{subjects.get(capability, 'New item')} from {record['display_name']}", "author": "",
        "summary": "", "preview": "Synced just now.", "tasks": [], "url": "", "ts": stamp,
    })


def _in_period(item, period, now):
    newest, oldest = PERIODS[period]
    age = now - item["ts"]
    return newest <= age < oldest


def _period(body):
    period = field(body, "period")
    if period not in PERIODS:
        raise BadRequest(f"period must be one of {', '.join(PERIODS)}")
    return period


@route("GET", "/integrations/items")
def items(store, query, body):
    try:
        limit = int(query.get("limit", "50"))
    except ValueError:
        raise BadRequest("limit must be a number") from None
    if limit < 1:
        raise BadRequest("limit must be at least 1")
    capability = query.get("capability")
    if capability is not None and capability not in CAPABILITIES:
        raise BadRequest(f"unknown capability {capability}")
    with store.lock:
        chosen = [dict(i) for i in store.data["digest_items"] if capability is None or i["capability"] == capability]
        return {"items": chosen[:limit]}


@route("GET", "/integrations/briefings")
def briefings(store, query, body):
    with store.lock:
        return {"briefings": [dict(b) for b in store.data["briefings"]]}


@route("POST", "/integrations/digest")
def generate_briefing(store, query, body):
    period = _period(body)
    now = int(time.time())
    with store.lock:
        chosen = [i for i in store.data["digest_items"] if _in_period(i, period, now)]
        lines = [f"- **{i['subject'] or '(no subject)'}**: {i['summary'] or i['preview']}" for i in chosen]
        text = f"## Briefing: {period}\n" + ("\n".join(lines) if lines else "Nothing new in this period.")
        record = {"id": store.new_id("b"), "created_at": now, "body": text}
        store.data["briefings"].insert(0, record)
        return store.start_job({"digest": text, "item_count": len(chosen)}, steps=1)


@route("POST", "/integrations/ask")
def ask(store, query, body):
    question = field(body, "question")
    if not isinstance(question, str) or not question.strip():
        raise BadRequest("question must not be empty")
    period = _period(body)
    now = int(time.time())
    with store.lock:
        chosen = [i for i in store.data["digest_items"] if _in_period(i, period, now)]
        with_tasks = [i for i in chosen if i["tasks"]]
        plural = "" if len(chosen) == 1 else "s"
        answer = (f"**{question.strip()}**\n\nLooking at {len(chosen)} item{plural} from {period}: "
                  + (", ".join(f"*{i['subject']}*" for i in with_tasks) + " need a reply." if with_tasks
                     else "nothing needs a reply."))
        return store.start_job({"answer": answer}, steps=1)
