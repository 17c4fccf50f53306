"""/config/hotkeys: the global shortcut of each in-meeting action, as chord text
("CommandOrControl+Alt+M"; the empty text turns the action's shortcut off)."""

from backend.api.areas import config
from backend.api.routes import route
from backend.api.store import BadRequest

ACTIONS = ("mute", "summary", "question")


@route("GET", "/config/hotkeys")
def get_hotkeys(store, query, body):
    with store.lock:
        return {"hotkeys": dict(config.section(store, "hotkeys"))}


@route("PUT", "/config/hotkeys")
def put_hotkeys(store, query, body):
    hotkeys = body.get("hotkeys") if isinstance(body, dict) else None
    if not isinstance(hotkeys, dict) or set(hotkeys) != set(ACTIONS):
        raise BadRequest("hotkeys must hold exactly mute, summary and question")
    if not all(isinstance(chord, str) for chord in hotkeys.values()):
        raise BadRequest("each hotkey must be a chord text")
    with store.lock:
        config.section(store, "hotkeys").update({action: hotkeys[action].strip() for action in ACTIONS})
    return get_hotkeys(store, query, None)
