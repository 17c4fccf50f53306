"""/config/triggers: the voice-trigger settings (the detection itself is the recorder's).

GET adds to each rule ``prompt_default``, the instruction that applies while its
``prompt`` is null: the trigger-capture prompt as the user last left it. PUT replaces the
settings as a whole and checks their shape.
"""

import copy

from backend.api.areas import config, prompts
from backend.api.routes import route
from backend.api.store import BadRequest

DESTINATIONS = ("notes", "tasks")


def _check_rule(rule, index):
    if not isinstance(rule, dict):
        raise BadRequest(f"rule {index} must be an object")
    if not isinstance(rule.get("label", ""), str):
        raise BadRequest(f"rule {index}: label must be text")
    if rule.get("destination", "notes") not in DESTINATIONS:
        raise BadRequest(f"rule {index}: destination must be notes or tasks")
    phrases = rule.get("phrases", [])
    if not isinstance(phrases, list) or not all(isinstance(p, str) for p in phrases):
        raise BadRequest(f"rule {index}: phrases must be a list of text")
    if rule.get("prompt") is not None and not isinstance(rule["prompt"], str):
        raise BadRequest(f"rule {index}: prompt must be text or null")
    return {"label": rule.get("label", ""), "category": rule.get("category"),
            "destination": rule.get("destination", "notes"), "enabled": rule.get("enabled", True) is not False,
            "phrases": list(phrases), "prompt": rule.get("prompt")}


@route("GET", "/config/triggers")
def get_triggers(store, query, body):
    default = prompts.current_text(store, "trigger_capture")
    with store.lock:
        triggers = copy.deepcopy(config.section(store, "triggers"))
    for rule in triggers["rules"]:
        rule["prompt_default"] = default
    return triggers


@route("PUT", "/config/triggers")
def put_triggers(store, query, body):
    if not isinstance(body, dict):
        raise BadRequest("triggers must be an object")
    update = {}
    if "enabled" in body:
        update["enabled"] = bool(body["enabled"])
    if "question_alerts_enabled" in body:
        update["question_alerts_enabled"] = bool(body["question_alerts_enabled"])
    if "user_names" in body:
        names = body["user_names"]
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            raise BadRequest("user_names must be a list of text")
        update["user_names"] = list(names)
    if "rules" in body:
        if not isinstance(body["rules"], list):
            raise BadRequest("rules must be a list")
        update["rules"] = [_check_rule(rule, i) for i, rule in enumerate(body["rules"])]
    with store.lock:
        config.section(store, "triggers").update(update)
    return get_triggers(store, query, None)
