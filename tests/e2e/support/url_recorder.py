"""Replaces the system's handlers for URLs and folders with a recorder, for one test's
scratch XDG folders: a desktop entry whose command appends each argument it is given to a
file, made the default for the given URL schemes and MIME types through mimeapps.list.

    recorder = UrlRecorder(tmp_path / "recorder")
    recorder.install(data_home=env["XDG_DATA_HOME"], config_home=env["XDG_CONFIG_HOME"])
    ...  # the shell opens https://example.com
    assert recorder.wait_for(lambda seen: "https://example.com" in seen)
"""

from __future__ import annotations

import shlex
import time
from pathlib import Path

DESKTOP_ID = "tessavo-test-url-recorder.desktop"
DEFAULT_SCHEMES = ("http", "https", "mailto", "tel", "message", "x-apple.systempreferences",
                   "file")
DEFAULT_MIME_TYPES = ("inode/directory",)


class UrlRecorder:
    def __init__(self, root: Path):
        self.root = Path(root)
        self.log = self.root / "opened.txt"

    def install(self, data_home: str | Path, config_home: str | Path,
                schemes=DEFAULT_SCHEMES, mime_types=DEFAULT_MIME_TYPES) -> None:
        self.root.mkdir(parents=True, exist_ok=True)
        script = self.root / "record"
        script.write_text(
            "#!/bin/sh\n"
            f"for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> {shlex.quote(str(self.log))}; done\n"
        )
        script.chmod(0o755)

        types = [f"x-scheme-handler/{scheme}" for scheme in schemes] + list(mime_types)
        applications = Path(data_home) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / DESKTOP_ID).write_text(
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=URL recorder\n"
            f"Exec={script} %u\n"
            f"MimeType={';'.join(types)};\n"
            "NoDisplay=true\n"
        )
        config = Path(config_home)
        config.mkdir(parents=True, exist_ok=True)
        with open(config / "mimeapps.list", "a") as mimeapps:
            mimeapps.write("[Default Applications]\n")
            mimeapps.writelines(f"{kind}={DESKTOP_ID}\n" for kind in types)

    def opened(self) -> list[str]:
        """Every argument the recorder was started with, oldest first."""
        if not self.log.exists():
            return []
        return self.log.read_text().splitlines()

    def wait_for(self, predicate, timeout: float = 10.0) -> list[str]:
        """Waits until `predicate(opened())` holds; returns what was recorded."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.opened()
            if predicate(seen):
                return seen
            if time.monotonic() >= deadline:
                raise TimeoutError(f"the recorder saw {seen}")
            time.sleep(0.1)
