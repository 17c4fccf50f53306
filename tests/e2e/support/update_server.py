"""A local update host for the updater's end-to-end tests: HTTPS on 127.0.0.1 with a
certificate authority made for the run (openssl), a minisign key pair made for the run
(minisign), the update manifest at /updates/latest.json and the files under /files/.

The tests' own build of the shell (build/tessavo-update-test) is pointed at it through
the environment (`environment()`): the endpoint, the authority's certificate and the
public key. The shell itself (build/tessavo) never reads those variables.
"""

from __future__ import annotations

import base64
import json
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

MANIFEST_PATH = "/updates/latest.json"


def _run(*args: str, cwd: Path) -> None:
    subprocess.run(list(args), cwd=cwd, check=True, capture_output=True)


def make_certificates(folder: Path) -> None:
    """ca.pem (a fresh authority) and server.pem/server.key for localhost and 127.0.0.1."""
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tessavo test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
         cwd=folder)
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    (folder / "server.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


class UpdateServer:
    """`manifest` (a dict, or None for 404) and `files` (name -> bytes) are served as set;
    names in `cut_off` are sent with their full Content-Length but only half the bytes."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        make_certificates(folder)
        _run("minisign", "-G", "-W", "-p", "release.pub", "-s", "release.key", cwd=folder)
        self.manifest: dict | None = None
        self.files: dict[str, bytes] = {}
        self.cut_off: set[str] = set()
        self.requests: list[str] = []

        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                if self.path == MANIFEST_PATH and server.manifest is not None:
                    return self._send(json.dumps(server.manifest).encode(), "application/json")
                name = self.path.removeprefix("/files/")
                if self.path.startswith("/files/") and name in server.files:
                    body = server.files[name]
                    return self._send(body, "application/octet-stream", cut=name in server.cut_off)
                self.send_error(404)

            def _send(self, body: bytes, content_type: str, cut: bool = False):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2] if cut else body)
                self.wfile.flush()
                self.close_connection = True

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder / "server.pem", folder / "server.key")
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"https://localhost:{self.port}{path}"

    @property
    def public_key(self) -> str:
        """Base64 of the public key file, as the configuration carries it."""
        return base64.b64encode((self.folder / "release.pub").read_bytes()).decode()

    def signature(self, data: bytes, version: str) -> str:
        """Base64 of the minisign signature file for `data` as the release of `version`
        (its trusted comment, as docs/updates.md signs it), as the manifest carries it."""
        path = self.folder / "signed"
        path.write_bytes(data)
        _run("minisign", "-S", "-s", "release.key", "-m", "signed", "-t", f"tessavo {version} linux-x86_64",
             cwd=self.folder)
        return base64.b64encode((self.folder / "signed.minisig").read_bytes()).decode()

    def publish(self, version: str, notes: str = "", file: str | None = None,
                signature: str = "") -> None:
        """The manifest for `version`, its linux-x86_64 download being /files/<file> with
        that file's size (1 while there is no such file)."""
        name = file or version
        self.manifest = {
            "version": version,
            "notes": notes,
            "date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.url(f"/files/{name}"), "signature": signature,
                                           "size": len(self.files.get(name, b"x"))}},
        }

    def environment(self) -> dict[str, str]:
        """The variables that point tessavo-update-test here."""
        return {
            "TESSAVO_TEST_UPDATE_ENDPOINT": self.url(MANIFEST_PATH),
            "TESSAVO_TEST_UPDATE_CA": str(self.folder / "ca.pem"),
            "TESSAVO_TEST_UPDATE_PUBKEY": self.public_key,
        }

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
