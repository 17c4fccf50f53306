"""The stand-in's data API, one module per area of the page. Importing an area registers
its routes; its optional ``seed()`` returns the keys it adds to the store's data."""

from backend.api.areas import (config, diagnostics, health, jobs, metrics, notes, people, recording, registry, sessions,
                               tasks, tool_servers)

AREAS = [health, jobs, sessions, notes, people, tasks, tool_servers, registry, config, diagnostics, metrics, recording]


def seeders():
    return [area.seed for area in AREAS if hasattr(area, "seed")]
