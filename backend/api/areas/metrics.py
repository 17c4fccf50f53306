"""GET /metrics: memory and disk use."""

from backend.api.routes import route


@route("GET", "/metrics")
def metrics(store, query, body):
    with store.lock:
        app_bytes = sum(s.get("size_bytes", 0) for s in store.data["sessions"])
        return {
            "memory": {"backend": {"total_bytes": 212_000_000}, "system_used_bytes": 6_400_000_000,
                       "system_total_bytes": 16_000_000_000, "system_percent": 40.0},
            "disk": {"total_bytes": 500_000_000_000, "free_bytes": 210_000_000_000, "percent": 58.0,
                     "app_total_bytes": app_bytes, "app_bundle_bytes": None, "models_bytes": 466_000_000,
                     "output_dir": "/home/user/Tessavo", "output_dir_bytes": app_bytes},
            "engine": None,
        }
