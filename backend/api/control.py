"""Test control of the stand-in backend: scripted answers per path and a request journal.

A rule matches a request by method (any when absent) and by path without its query
string: exactly, or as a prefix when the rule's path ends in "*". The newest matching
rule wins. It can delay the request, answer it with a given status and body, or drop the
connection without a reply; with ``applied`` the request is first handled as usual (a write
is taken), and only its answer is the rule's, as when a reply is lost or comes too late. A
rule with ``times`` is used that many times and then forgotten.
"""

import json
import os
import threading
import time

_RULE_KEYS = {"method", "path", "delay_ms", "status", "body", "content_type", "drop", "times", "applied"}


class RuleError(ValueError):
    pass


def _check_rule(rule):
    if not isinstance(rule, dict):
        raise RuleError("a rule is a JSON object")
    unknown = set(rule) - _RULE_KEYS
    if unknown:
        raise RuleError("unknown rule fields: " + ", ".join(sorted(unknown)))
    path = rule.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        raise RuleError("a rule needs a path beginning with /")
    method = rule.get("method")
    if method is not None and not isinstance(method, str):
        raise RuleError("method must be text")
    for key in ("delay_ms", "times"):
        value = rule.get(key)
        if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
            raise RuleError(f"{key} must be a whole number of at least 0")
    status = rule.get("status")
    if status is not None and (not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599):
        raise RuleError("status must be an HTTP status code")
    if not (rule.get("drop") or status is not None or rule.get("delay_ms")):
        raise RuleError("a rule needs drop, status or delay_ms")
    applied = rule.get("applied")
    if applied is not None and not isinstance(applied, bool):
        raise RuleError("applied must be true or false")
    if applied and not (rule.get("drop") or status is not None):
        raise RuleError("an applied rule needs drop or status")


class Control:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._journal = []
        self._next_rule = 1
        self._next_seq = 1

    # rules -------------------------------------------------------------

    def add_rule(self, given):
        _check_rule(given)
        with self._lock:
            rule = dict(given, id=self._next_rule)
            if rule.get("method"):
                rule["method"] = rule["method"].upper()
            self._next_rule += 1
            self._rules.append(rule)
            return rule["id"]

    def remove_rule(self, rule_id):
        with self._lock:
            before = len(self._rules)
            self._rules = [rule for rule in self._rules if rule["id"] != rule_id]
            return len(self._rules) != before

    def clear_rules(self):
        with self._lock:
            self._rules = []

    def rules(self):
        with self._lock:
            return [dict(rule) for rule in self._rules]

    def take_rule(self, method, route):
        """The newest rule matching this request, counting one use of it."""
        with self._lock:
            for rule in reversed(self._rules):
                if rule.get("method") and rule["method"] != method:
                    continue
                pattern = rule["path"]
                hit = route.startswith(pattern[:-1]) if pattern.endswith("*") else route == pattern
                if not hit:
                    continue
                if rule.get("times") is not None:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self._rules.remove(rule)
                return dict(rule)
        return None

    def load_rules_from_environment(self):
        """Rules present from the first request: STANDIN_RULES (JSON list) and STANDIN_RULES_FILE."""
        texts = []
        if os.environ.get("STANDIN_RULES"):
            texts.append(os.environ["STANDIN_RULES"])
        if os.environ.get("STANDIN_RULES_FILE"):
            with open(os.environ["STANDIN_RULES_FILE"], encoding="utf-8") as f:
                texts.append(f.read())
        for text in texts:
            given = json.loads(text)
            for rule in given if isinstance(given, list) else [given]:
                self.add_rule(rule)

    # journal -----------------------------------------------------------

    def record(self, method, path, headers, body):
        with self._lock:
            entry = {
                "seq": self._next_seq,
                "time": time.time(),
                "method": method,
                "path": path,
                "headers": dict(headers),
                "body": body.decode("utf-8", "replace"),
            }
            self._next_seq += 1
            self._journal.append(entry)

    def journal(self, since=0):
        with self._lock:
            return [dict(entry) for entry in self._journal if entry["seq"] > since]

    def clear_journal(self):
        with self._lock:
            self._journal = []


def apply_rule(rule):
    """The scripted answer of a rule: ("drop",), ("answer", status, headers, body) or None
    to go on with the normal handling after the rule's delay."""
    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    if rule.get("drop"):
        return ("drop",)
    if rule.get("status") is None:
        return None
    body = rule.get("body", "")
    if isinstance(body, str):
        payload = body.encode("utf-8")
        content_type = rule.get("content_type") or "text/plain; charset=utf-8"
    else:
        payload = json.dumps(body, separators=(",", ":")).encode("utf-8")
        content_type = rule.get("content_type") or "application/json"
    return ("answer", rule["status"], {"Content-Type": content_type}, payload)
