"""/integrations, /sync and /config/provider-auth: mail, calendar and message connectors.

A connector syncs in the background: POST /sync or /sync/{id} marks it due, and the first
read after ``STANDIN_SYNC_SECONDS`` (default 2) finishes the sync, stamping
``last_sync_at`` and adding one fresh feed item per capability (see the digest area).

Access: connectors of a provider with a browser sign-in start in "needs_auth". POST
/integrations/{id}/auth answers an ``authorize_url`` whose ``redirect_uri`` is this
server's /oauth/callback; the sign-in completes when that callback is called with the
``state`` of the URL (the test plays the browser). The local mail provider instead asks
the operating system: its grant needs the user too, but has no page, and is given on the
second read of the connector that follows.
"""

import copy
import os
import secrets
import time
from urllib.parse import urlencode

from backend.api.areas import digest
from backend.api.routes import field, route
from backend.api.store import BadRequest, Conflict, NotFound

CAPABILITIES = ("email", "calendar", "messages", "issues")

PROVIDERS = [
    {"provider": "local_outlook", "label": "Mail & Calendar (this computer)", "capabilities": ["email", "calendar"],
     "sign_in": "system"},
    {"provider": "msgraph", "label": "Microsoft 365 (Outlook & Teams)",
     "capabilities": ["email", "calendar", "messages"], "sign_in": "browser"},
    {"provider": "slack", "label": "Slack", "capabilities": ["messages"], "sign_in": "browser"},
    {"provider": "github", "label": "GitHub", "capabilities": ["issues"], "sign_in": "browser"},
]

_SOURCES = {
    "local_outlook": {
        "accounts": ["dana@fastmail.example", "dana.meyer@northwind.example"],
        "calendars": [
            {"name": "Home", "account": "dana@fastmail.example"},
            {"name": "Work", "account": "dana.meyer@northwind.example"},
            {"name": "Team offsites", "account": "dana.meyer@northwind.example"},
            {"name": "Holidays", "account": ""},
        ],
    },
}

AUTHORIZE_PAGES = {
    "msgraph": "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize",
    "slack": "https://slack.com/oauth/v2/authorize",
    "github": "https://github.com/login/oauth/authorize",
}


def _provider(provider_id):
    for provider in PROVIDERS:
        if provider["provider"] == provider_id:
            return provider
    return None


def _health(capabilities, status="ok", last_sync_at=0, detail=""):
    return {
        "status": status,
        "detail": detail,
        "capabilities": {
            cap: {"status": status, "last_error": "", "last_sync_at": last_sync_at} for cap in capabilities
        },
    }


def _seeded():
    now = int(time.time())
    return [
        {"instance_id": "int-1", "provider": "local_outlook", "display_name": "Personal mail",
         "capabilities": ["email", "calendar"], "sync_interval_min": 15, "paused": False,
         "config": {"mail_app": "Mail", "mail_limit": 100, "calendar_back_days": 7, "calendar_forward_days": 30,
                    "exclude_senders": ["noreply@"], "signature_marker": "--"},
         "health": _health(["email", "calendar"], last_sync_at=now - 3 * 3600)},
        {"instance_id": "int-2", "provider": "slack", "display_name": "Team chat",
         "capabilities": ["messages"], "sync_interval_min": 10, "paused": False, "config": {},
         "health": _health(["messages"], last_sync_at=now - 20 * 60)},
    ]


def seed():
    return {
        "integrations": _seeded(),
        "integration_syncs": {},  # instance_id -> time the running sync finishes
        "integration_grants": {},  # state of a browser sign-in -> instance_id
        "integration_os_prompts": {},  # instance_id -> reads left before the system grants access
        "provider_auth": {"msgraph": {"client_id": "", "tenant": "common"}},
    }


def _sync_seconds():
    try:
        return max(0.0, float(os.environ.get("STANDIN_SYNC_SECONDS", "2")))
    except ValueError:
        return 2.0


def _find(store, instance_id):
    for record in store.data["integrations"]:
        if record["instance_id"] == instance_id:
            return record
    raise NotFound(f"integration {instance_id} not found")


def _public(record):
    return copy.deepcopy(record)


def _finish_due_syncs(store):
    """Completes every sync whose time has come (called under store.lock by each read)."""
    now = time.time()
    for instance_id, due in list(store.data["integration_syncs"].items()):
        if due > now:
            continue
        del store.data["integration_syncs"][instance_id]
        try:
            record = _find(store, instance_id)
        except NotFound:
            continue
        stamp = int(now)
        for cap in record["capabilities"]:
            entry = record["health"]["capabilities"].setdefault(cap, {"status": "ok", "last_error": ""})
            entry["last_sync_at"] = stamp
            digest.add_synced_item(store, record, cap, stamp)


def _answer_os_prompt(store, record):
    left = store.data["integration_os_prompts"].get(record["instance_id"])
    if left is None:
        return
    if left > 1:
        store.data["integration_os_prompts"][record["instance_id"]] = left - 1
        return
    del store.data["integration_os_prompts"][record["instance_id"]]
    _grant(record)


def _grant(record):
    record["health"]["status"] = "ok"
    record["health"]["detail"] = ""
    for cap in record["capabilities"]:
        entry = record["health"]["capabilities"].setdefault(cap, {"last_sync_at": 0})
        entry["status"] = "ok"
        entry["last_error"] = ""


def _start_sync(store, record):
    if record["health"]["status"] == "needs_auth":
        raise Conflict(f"{record['display_name']} needs access before it can sync")
    store.data["integration_syncs"][record["instance_id"]] = time.time() + _sync_seconds()


def _text(body, name, required=True):
    if not isinstance(body, dict) or name not in body:
        if required:
            raise BadRequest(f"missing field {name}")
        return None
    value = body[name]
    if not isinstance(value, str):
        raise BadRequest(f"{name} must be text")
    return value


def _capabilities(body, provider):
    caps = field(body, "capabilities")
    if not isinstance(caps, list) or not all(isinstance(c, str) for c in caps):
        raise BadRequest("capabilities must be a list of texts")
    unknown = [c for c in caps if c not in provider["capabilities"]]
    if unknown:
        raise BadRequest(f"{provider['label']} cannot sync {', '.join(unknown)}")
    return list(dict.fromkeys(caps))


@route("GET", "/integrations")
def integrations(store, query, body):
    with store.lock:
        _finish_due_syncs(store)
        return {"integrations": [_public(r) for r in store.data["integrations"]]}


@route("GET", "/integrations/providers")
def providers(store, query, body):
    return {"providers": [{k: v for k, v in p.items() if k != "sign_in"} for p in PROVIDERS]}


@route("POST", "/integrations")
def add_integration(store, query, body):
    provider = _provider(_text(body, "provider"))
    if provider is None:
        raise BadRequest(f"unknown provider {body['provider']}")
    name = _text(body, "display_name").strip() or provider["provider"]
    caps = _capabilities(body, provider)
    with store.lock:
        record = {
            "instance_id": store.new_id("int"), "provider": provider["provider"], "display_name": name,
            "capabilities": caps, "sync_interval_min": 10, "paused": False, "config": {},
            "health": _health(caps, status="needs_auth", detail="Grant access to start syncing."),
        }
        store.data["integrations"].append(record)
        return _public(record)


@route("GET", "/integrations/{}")
def integration(store, instance_id, query, body):
    with store.lock:
        _finish_due_syncs(store)
        record = _find(store, instance_id)
        _answer_os_prompt(store, record)
        return _public(record)


@route("PATCH", "/integrations/{}")
def update_integration(store, instance_id, query, body):
    if not isinstance(body, dict):
        raise BadRequest("body must be an object")
    with store.lock:
        record = _find(store, instance_id)
        provider = _provider(record["provider"]) or {"label": record["provider"], "capabilities": CAPABILITIES}
        changes = {}
        if "display_name" in body:
            name = _text(body, "display_name").strip()
            if not name:
                raise BadRequest("display_name must not be empty")
            changes["display_name"] = name
        if "sync_interval_min" in body:
            interval = body["sync_interval_min"]
            if isinstance(interval, bool) or not isinstance(interval, int) or interval < 1:
                raise BadRequest("sync_interval_min must be a whole number of at least 1")
            changes["sync_interval_min"] = interval
        if "capabilities" in body:
            changes["capabilities"] = _capabilities(body, provider)
        if "config" in body:
            if not isinstance(body["config"], dict):
                raise BadRequest("config must be an object")
            changes["config"] = copy.deepcopy(body["config"])
        record.update(changes)
        for cap in record["capabilities"]:
            record["health"]["capabilities"].setdefault(
                cap, {"status": record["health"]["status"], "last_error": "", "last_sync_at": 0})
        return _public(record)


@route("DELETE", "/integrations/{}")
def remove_integration(store, instance_id, query, body):
    with store.lock:
        record = _find(store, instance_id)
        store.data["integrations"].remove(record)
        store.data["integration_syncs"].pop(instance_id, None)
        return {"ok": True}


@route("POST", "/integrations/{}/pause")
def pause_integration(store, instance_id, query, body):
    with store.lock:
        record = _find(store, instance_id)
        record["paused"] = True
        return _public(record)


@route("POST", "/integrations/{}/resume")
def resume_integration(store, instance_id, query, body):
    with store.lock:
        record = _find(store, instance_id)
        record["paused"] = False
        return _public(record)


@route("GET", "/integrations/{}/sources")
def sources(store, instance_id, query, body):
    with store.lock:
        record = _find(store, instance_id)
        return copy.deepcopy(_SOURCES.get(record["provider"], {"accounts": [], "calendars": []}))


@route("POST", "/integrations/{}/auth")
def authenticate(store, instance_id, query, body):
    with store.lock:
        record = _find(store, instance_id)
        provider = _provider(record["provider"])
        if provider is None or record["health"]["status"] != "needs_auth":
            return {"needs_user_action": False}
        if provider["sign_in"] == "system":
            store.data["integration_os_prompts"][instance_id] = 2
            return {"needs_user_action": True}
        state = secrets.token_urlsafe(12)
        store.data["integration_grants"][state] = instance_id
        page = AUTHORIZE_PAGES[provider["provider"]].format(
            tenant=store.data["provider_auth"]["msgraph"]["tenant"] or "common")
        client_id = store.data["provider_auth"]["msgraph"]["client_id"] if provider["provider"] == "msgraph" else ""
        query_text = urlencode({"client_id": client_id or "tessavo-desktop", "response_type": "code",
                                "redirect_uri": "http://127.0.0.1/oauth/callback", "state": state})
        return {"authorize_url": f"{page}?{query_text}", "needs_user_action": True}


@route("GET", "/oauth/callback")
def oauth_callback(store, query, body):
    """Where the provider's sign-in page sends the browser back."""
    state = query.get("state", "")
    with store.lock:
        instance_id = store.data["integration_grants"].pop(state, None)
        if instance_id is None:
            raise BadRequest("unknown or used sign-in state")
        record = _find(store, instance_id)
        if query.get("error"):
            record["health"]["status"] = "error"
            record["health"]["detail"] = f"Sign-in refused: {query['error']}"
        else:
            _grant(record)
        return {"ok": True, "message": "You can close this window and return to Tessavo."}


@route("POST", "/sync")
def sync_all(store, query, body):
    with store.lock:
        started = 0
        for record in store.data["integrations"]:
            if record["paused"] or record["health"]["status"] == "needs_auth":
                continue
            _start_sync(store, record)
            started += 1
        return {"count": started}


@route("POST", "/sync/{}")
def sync_one(store, instance_id, query, body):
    with store.lock:
        _start_sync(store, _find(store, instance_id))
        return {"ok": True}


@route("GET", "/config/provider-auth")
def provider_auth(store, query, body):
    with store.lock:
        return {"provider_auth": copy.deepcopy(store.data["provider_auth"])}


@route("PUT", "/config/provider-auth")
def put_provider_auth(store, query, body):
    if _text(body, "provider") != "msgraph":
        raise BadRequest("only the msgraph provider takes an app registration")
    client_id = _text(body, "client_id").strip()
    tenant = _text(body, "tenant").strip() or "common"
    with store.lock:
        store.data["provider_auth"]["msgraph"] = {"client_id": client_id, "tenant": tenant}
        return {"provider_auth": copy.deepcopy(store.data["provider_auth"])}
