"""The stand-in's data API, one module per area of the page. Importing an area registers
its routes; its optional ``seed()`` returns the keys it adds to the store's data."""

from backend.api.areas import (config, diagnostics, digest, engine, health, integrations, jobs, llm, metrics, notes,
                               people, recording, registry, session_audio, session_jobs, sessions, speech_engines,
                               speech_models, tasks, tool_servers)

AREAS = [health, jobs, sessions, session_jobs, session_audio, speech_engines, notes, people, tasks, tool_servers,
         registry, config, diagnostics, metrics, recording, integrations, digest, llm, engine, speech_models]


def seeders():
    return [area.seed for area in AREAS if hasattr(area, "seed")]
