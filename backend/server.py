"""Stand-in backend server.

Run as ``python3 -m backend.server --token-file PATH`` from the project root. It listens
on 127.0.0.1 on a free port, requires ``Authorization: Bearer <token>`` on every
request, answers once per connection and then closes it, and writes
``{"host","port","token","pid"}`` to PATH once it listens.

For developing the page in a plain browser (``npm run dev`` in ui/), run
``python3 -m backend.server --dev``: it listens on the fixed development port 8765 (or
``--port``), takes the development token from STANDIN_DEV_TOKEN (default "dev-token",
the page's default VITE_TESSAVO_DEV_TOKEN), writes a runtime file only when given
``--token-file``, and answers the cross-origin requests of the page's development
server (http://localhost:1420 and http://127.0.0.1:1420) and of no other origin.

Misbehaviour for tests, through the environment:
  STANDIN_FAIL_AT_START=<code>   exit at once with that code (1 when not a number)
  STANDIN_RUNTIME_DELAY_MS=<ms>  write the runtime file only after this delay
  STANDIN_NO_RUNTIME_FILE=1      never write the runtime file
  STANDIN_EXIT_AFTER_MS=<ms>     exit after this delay, with STANDIN_EXIT_CODE (default 1)
  STANDIN_STDOUT_TEXT=<text>     print this text (escapes such as \\r, \\xff decoded) to
                                 standard output at start, to exercise the output capture
  STANDIN_OUTPUT_FLOOD_BYTES=<n> once the runtime file is written, print about n bytes of
                                 numbered lines, half on standard output and half on
                                 standard error at the same time, then "flood done" on each

A settings file (TESSAVO_CONFIG) that is not a JSON object makes it behave like a backend
stuck on a bad setting: it says so on standard error, quoting the file's beginning, and
then runs without ever listening or writing the runtime file.
"""

import argparse
import hmac
import http.server
import json
import os
import secrets
import sys
import threading
import time

from backend import api

HOST = "127.0.0.1"
DEV_PORT = 8765
DEV_TOKEN_DEFAULT = "dev-token"
# The origins of the page's development server (vite.config.ts), the only ones allowed
# to call the stand-in from a browser, and only in development mode.
DEV_ORIGINS = ("http://localhost:1420", "http://127.0.0.1:1420")
CORS_METHODS = "GET, POST, PUT, PATCH, DELETE"
CORS_HEADERS = "Authorization, Content-Type"
# Held for each write to standard error, so that lines of different threads never mix.
STDERR_LOCK = threading.Lock()


def _int(text, default=None):
    """`text` as a whole number; `default` when it is missing, empty or not a number."""
    try:
        return int(text) if text else default
    except ValueError:
        return default


def _env_int(name, default=None):
    return _int(os.environ.get(name), default)


def settings_problem():
    """Why the settings file cannot be used, or None when it is absent or fine."""
    path = os.environ.get("TESSAVO_CONFIG")
    if not path:
        return None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    try:
        settings = json.loads(text)
    except ValueError as error:
        return f"{path} is not valid JSON ({error}); it begins: {text[:200]}"
    if not isinstance(settings, dict):
        return f"{path} must hold a JSON object; it begins: {text[:200]}"
    return None


def write_runtime_file(path, info):
    """Writes the record through a temporary file and a rename, so a reader never sees
    half of it."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    temp = f"{path}.{os.getpid()}.tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(info, f, separators=(",", ":"))
    os.replace(temp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TessavoStandIn/1.0"

    def log_message(self, fmt, *args):  # request lines go to backend.log via stderr
        with STDERR_LOCK:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _authorized(self):
        expected = "Bearer " + self.server.token
        given = self.headers.get("Authorization", "")
        return hmac.compare_digest(given.encode("utf-8", "replace"), expected.encode("utf-8"))

    def _cors(self):
        """The headers that let an allowed origin read the reply; none for any other."""
        origin = self.headers.get("Origin")
        if origin is None or origin not in self.server.origins:
            return {}
        return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}

    def _reply(self, status, headers, body):
        self.send_response(status)
        for key, value in {**headers, **self._cors()}.items():
            if key.lower() not in ("content-length", "connection"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def _handle(self):
        self.close_connection = True
        length = max(0, _int(self.headers.get("Content-Length"), 0))
        body = self.rfile.read(length) if length > 0 else b""
        if self.command == "OPTIONS" and self._cors() and self.headers.get("Access-Control-Request-Method"):
            # A browser's preflight carries no token; it only asks what may be sent.
            return self._reply(204, {"Access-Control-Allow-Methods": CORS_METHODS,
                                     "Access-Control-Allow-Headers": CORS_HEADERS,
                                     "Access-Control-Max-Age": "600"}, b"")
        if not self._authorized():
            payload = json.dumps({"detail": "unauthorized"}).encode("utf-8")
            return self._reply(401, {"Content-Type": "application/json"}, payload)
        answer = api.handle(self.command, self.path, dict(self.headers.items()), body)
        if answer is None:
            return  # drop the connection without a reply
        status, headers, payload = answer
        self._reply(status, headers or {}, payload or b"")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Bursts of parallel requests from the page must not overflow the listen queue.
    request_queue_size = 128
    allow_reuse_address = False

    def __init__(self, token, port=0, origins=()):
        super().__init__((HOST, port), Handler)
        self.token = token
        self.origins = frozenset(origins)


def _follow_supervisor():
    """Ends this process when the shell that started it is gone (it was reparented), so a
    killed shell leaves no stand-in behind."""
    if not os.environ.get("TESSAVO_SUPERVISOR_PID"):
        return
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(1.0)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def _decode_escapes(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1")


FLOOD_LINE_BYTES = 200


def _flood_line(stream, number):
    """One line of a flood, line feed included: "flood <stream> <number> ....|", always
    FLOOD_LINE_BYTES long, so that a line cut anywhere shows."""
    head = f"flood {stream} {number:09d} "
    return head + "." * (FLOOD_LINE_BYTES - len(head) - 2) + "|\n"


def _flood(total_bytes):
    """Prints about `total_bytes` of flood lines on both output streams at once."""
    def pour(stream, name, lock):
        lines = total_bytes // 2 // FLOOD_LINE_BYTES
        for first in range(0, lines, 1000):
            chunk = "".join(_flood_line(name, i) for i in range(first, min(first + 1000, lines)))
            with lock:
                stream.write(chunk.encode())
                stream.flush()
        with lock:
            stream.write(b"flood done\n")
            stream.flush()

    threading.Thread(target=pour, args=(sys.stdout.buffer, "out", threading.Lock()), daemon=True).start()
    threading.Thread(target=pour, args=(sys.stderr.buffer, "err", STDERR_LOCK), daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="backend.server")
    parser.add_argument("--token-file")
    parser.add_argument("--dev", action="store_true",
                        help="development mode: fixed port and token, answers the page's development server")
    parser.add_argument("--port", type=int, help=f"the port in development mode (default {DEV_PORT})")
    args = parser.parse_args(argv)
    if not args.dev and not args.token_file:
        parser.error("--token-file is required (or --dev for development)")
    if args.port is not None and not args.dev:
        parser.error("--port is for development mode (--dev)")

    fail_code = os.environ.get("STANDIN_FAIL_AT_START")
    if fail_code is not None:
        sys.stderr.write("stand-in backend told to fail at start\n")
        return _env_int("STANDIN_FAIL_AT_START", 1) or 1

    text = os.environ.get("STANDIN_STDOUT_TEXT")
    if text:
        sys.stdout.buffer.write(_decode_escapes(text))
        sys.stdout.buffer.flush()

    _follow_supervisor()
    problem = settings_problem()
    if problem:
        sys.stderr.write(f"backend cannot start: {problem}\n")
        sys.stderr.flush()
        while True:
            time.sleep(3600)

    if args.dev:
        token = os.environ.get("STANDIN_DEV_TOKEN") or DEV_TOKEN_DEFAULT
        port = DEV_PORT if args.port is None else args.port
        try:
            server = Server(token, port, DEV_ORIGINS)
        except OSError as error:
            sys.stderr.write(f"stand-in backend cannot listen on {HOST}:{port}: {error.strerror}\n")
            return 1
    else:
        server = Server(secrets.token_urlsafe(32))
    port = server.server_address[1]
    info = {"host": HOST, "port": port, "token": server.token, "pid": os.getpid()}
    mode = " (development mode)" if args.dev else ""
    print(f"stand-in backend listening on {HOST}:{port}{mode}", flush=True)

    if args.token_file and not os.environ.get("STANDIN_NO_RUNTIME_FILE"):
        delay = _env_int("STANDIN_RUNTIME_DELAY_MS", 0) / 1000.0
        flood = _env_int("STANDIN_OUTPUT_FLOOD_BYTES", 0)

        def publish():
            if delay > 0:
                time.sleep(delay)
            write_runtime_file(args.token_file, info)
            if flood > 0:
                _flood(flood)

        threading.Thread(target=publish, daemon=True).start()

    exit_after = _env_int("STANDIN_EXIT_AFTER_MS")
    if exit_after is not None:
        code = _env_int("STANDIN_EXIT_CODE", 1)

        def leave():
            time.sleep(exit_after / 1000.0)
            sys.stdout.flush()
            os._exit(code)

        threading.Thread(target=leave, daemon=True).start()

    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
