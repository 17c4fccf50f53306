"""The stand-in backend's data, stateful for the life of the process."""

import threading
import time
import uuid

from backend.api.seed import seed_state


class NotFound(Exception):
    pass


class BadRequest(Exception):
    pass


def _now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class Store:
    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.data = seed_state()

    def new_id(self, prefix):
        with self.lock:
            self.data["next_id"] += 1
            return f"{prefix}-{self.data['next_id']}"

    def _find(self, kind, item_id):
        for item in self.data[kind]:
            if item["id"] == item_id:
                return item
        raise NotFound(f"{kind[:-1]} {item_id} not found")

    # sessions ------------------------------------------------------------

    def sessions(self):
        with self.lock:
            sessions = [{k: v for k, v in s.items() if k != "size_bytes"} for s in self.data["sessions"]]
            total = sum(s.get("size_bytes", 0) for s in self.data["sessions"])
            audio = sum(s.get("size_bytes", 0) for s in self.data["sessions"] if s.get("audio"))
            return {"sessions": sessions, "storage": {"total_bytes": total, "audio_bytes": audio}}

    def transcript(self, session_id):
        with self.lock:
            session = self._find("sessions", session_id)
            if not session.get("transcript"):
                raise NotFound("no transcript saved for this session")
            return {"id": session_id, "text": self.data["transcripts"].get(session_id, "")}

    def label_session(self, session_id, label):
        if not isinstance(label, str):
            raise BadRequest("label must be text")
        with self.lock:
            session = self._find("sessions", session_id)
            session["label"] = label.strip() or None
            return {"id": session_id, "label": session["label"] or ""}

    def name_speakers(self, session_id, names):
        if not isinstance(names, dict):
            raise BadRequest("names must be an object")
        with self.lock:
            session = self._find("sessions", session_id)
            session["meta"]["speaker_names"] = {k: str(v).strip() for k, v in names.items() if str(v).strip()}
            return {"ok": True}

    def trash_session(self, session_id):
        with self.lock:
            session = self._find("sessions", session_id)
            self.data["sessions"].remove(session)
            self.data["trash"].insert(0, {
                "id": session["id"], "started_at": session.get("started_at"),
                "transcript": session.get("transcript", False), "audio": session.get("audio", []),
                "deleted_at": _now_text(), "_record": session,
            })
            return {"ok": True}

    def trash(self):
        with self.lock:
            items = [{k: v for k, v in t.items() if not k.startswith("_")} for t in self.data["trash"]]
            return {"trash": items, "retention_days": self.data["config"]["storage"].get("trash_retention_days", 30)}

    def restore_session(self, session_id):
        with self.lock:
            item = self._find("trash", session_id)
            self.data["trash"].remove(item)
            record = item.get("_record") or {
                "id": item["id"], "started_at": item.get("started_at"), "label": None, "meeting": "Restored session",
                "transcript": item.get("transcript", False), "audio": item.get("audio", []), "meta": {},
            }
            self.data["sessions"].insert(0, record)
            return {"ok": True}

    def purge_session(self, session_id):
        with self.lock:
            self.data["trash"].remove(self._find("trash", session_id))
            return {"ok": True}

    def empty_trash(self):
        with self.lock:
            removed = len(self.data["trash"])
            self.data["trash"] = []
            return {"ok": True, "removed": removed}

    def start_summary(self, session_id, body):
        with self.lock:
            session = self._find("sessions", session_id)
            style = (body or {}).get("style", "brief") if isinstance(body, dict) else "brief"
            summary = {
                "text": f"## {session.get('label') or session.get('meeting') or session_id}\n- Summary of {session_id}.",
                "style": style, "created_at": _now_text(),
            }
            session["meta"]["summary"] = summary
            return self.start_job({"summary": summary}, steps=2)

    # jobs ----------------------------------------------------------------

    def start_job(self, result, steps=2):
        with self.lock:
            job_id = uuid.uuid4().hex[:12]
            self.data["jobs"][job_id] = {"polls_left": steps, "result": result, "steps": steps}
            return {"status": "running", "job_id": job_id}

    def job(self, job_id):
        with self.lock:
            job = self.data["jobs"].get(job_id)
            if job is None:
                raise NotFound(f"job {job_id} not found")
            if job["polls_left"] > 0:
                job["polls_left"] -= 1
                done = job["steps"] - job["polls_left"]
                return {"status": "running", "progress": round(done / (job["steps"] + 1), 3)}
            return dict({"status": "done", "progress": 1}, **job["result"])

    # notes and people ----------------------------------------------------

    def notes(self):
        with self.lock:
            return {"notes": [dict(n) for n in self.data["notes"]]}

    def delete_note(self, note_id):
        with self.lock:
            self.data["notes"].remove(self._find("notes", note_id))
            return {"ok": True}

    def clear_notes(self):
        with self.lock:
            self.data["notes"] = []
            return {"ok": True}

    def people(self):
        with self.lock:
            return {"people": [dict(p) for p in self.data["people"]]}

    def rename_person(self, person_id, name):
        if not isinstance(name, str) or not name.strip():
            raise BadRequest("name must not be empty")
        with self.lock:
            self._find("people", person_id)["name"] = name.strip()
            return {"ok": True}

    def merge_people(self, keep_id, drop_id):
        if keep_id == drop_id:
            raise BadRequest("cannot merge a person into themselves")
        with self.lock:
            keep = self._find("people", keep_id)
            drop = self._find("people", drop_id)
            keep["samples"] += drop["samples"]
            self.data["people"].remove(drop)
            return {"ok": True}

    def forget_person(self, person_id):
        with self.lock:
            self.data["people"].remove(self._find("people", person_id))
            return {"ok": True}

    # tasks ---------------------------------------------------------------

    def tasks(self, status=None):
        with self.lock:
            if status:
                chosen = [t for t in self.data["tasks"] if t["status"] == status]
            else:
                chosen = [t for t in self.data["tasks"] if t["status"] != "rejected"]
            return {"tasks": [dict(t) for t in chosen]}

    _STATUSES = {"pending", "approved", "executed", "failed", "rejected"}

    def set_task_status(self, task_id, status):
        if status not in self._STATUSES:
            raise BadRequest(f"unknown status {status!r}")
        with self.lock:
            self._find("tasks", task_id)["status"] = status
            return {"ok": True}

    _EDITABLE = {"task", "owner", "suggested_action", "suggested_tool", "context", "tags", "tool_arguments"}

    def edit_task(self, task_id, changes):
        if not isinstance(changes, dict):
            raise BadRequest("body must be an object")
        unknown = set(changes) - self._EDITABLE
        if unknown:
            raise BadRequest("fields cannot be edited: " + ", ".join(sorted(unknown)))
        with self.lock:
            task = self._find("tasks", task_id)
            task.update(changes)
            return {"task": dict(task)}

    def execute_task(self, task_id):
        with self.lock:
            task = self._find("tasks", task_id)
            tool = task.get("suggested_tool") or "none"
            task["execution_result"] = {
                "dry_run": True, "needs_auth": False, "server_id": "",
                "result": {"headline": f"Would run {tool}", "fields": dict(task.get("tool_arguments") or {}), "url": ""},
            }
            task["status"] = "executed"
            return {"task": dict(task), "result": task["execution_result"]}

    def delete_task(self, task_id):
        with self.lock:
            self.data["tasks"].remove(self._find("tasks", task_id))
            return {"ok": True}

    def clear_task_archive(self):
        with self.lock:
            self.data["tasks"] = [t for t in self.data["tasks"] if t["status"] != "rejected"]
            return {"ok": True}

    # configuration and diagnostics ----------------------------------------

    def config_section(self, name):
        with self.lock:
            if name not in self.data["config"]:
                raise NotFound(f"no configuration section {name}")
            return dict(self.data["config"][name])

    def put_config_section(self, name, value):
        if not isinstance(value, dict):
            raise BadRequest("configuration must be an object")
        with self.lock:
            if name not in self.data["config"]:
                raise NotFound(f"no configuration section {name}")
            self.data["config"][name].update(value)
            return dict(self.data["config"][name])

    def add_log_entries(self, body):
        entries = body.get("entries") if isinstance(body, dict) else None
        if not isinstance(entries, list):
            raise BadRequest("entries must be a list")
        with self.lock:
            stamp = _now_text()
            for entry in entries:
                if not isinstance(entry, dict) or not isinstance(entry.get("event"), str):
                    raise BadRequest("each entry needs an event")
            for entry in entries:
                self.data["log_entries"].append({
                    "ts": stamp, "level": entry.get("level", "info"), "source": "frontend",
                    "event": entry["event"], "fields": entry.get("fields") or {},
                })
            return {"ok": True, "accepted": len(entries)}

    def log_entries(self, limit=200):
        with self.lock:
            return {"entries": list(self.data["log_entries"][-limit:])}

    def metrics(self):
        with self.lock:
            app_bytes = sum(s.get("size_bytes", 0) for s in self.data["sessions"])
            return {
                "memory": {"backend": {"total_bytes": 212_000_000}, "system_used_bytes": 6_400_000_000,
                           "system_total_bytes": 16_000_000_000, "system_percent": 40.0},
                "disk": {"total_bytes": 500_000_000_000, "free_bytes": 210_000_000_000, "percent": 58.0,
                         "app_total_bytes": app_bytes, "app_bundle_bytes": None, "models_bytes": 466_000_000,
                         "output_dir": "/home/user/Tessavo", "output_dir_bytes": app_bytes},
                "engine": None,
            }
