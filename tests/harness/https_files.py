#!/usr/bin/env python3
"""A local HTTPS host serving the files of one folder, for the tests' fixtures
(update manifests and builds).

    https_files.py ROOT CERT_CHAIN KEY LOG

Listens on 127.0.0.1 at a port of the system's choosing and prints "PORT <n>"
on standard output once it accepts connections.  GET /a/b serves ROOT/a/b
(404 when there is no such file; no listing, nothing outside ROOT); HEAD the
same without the body.  A file ROOT/a/b.redirect answers GET /a/b with a 302
to the address it holds.  Every request is appended to LOG as one JSON line:
{"path": ..., "accept": ...}.  Ends on SIGTERM or when its standard input
closes, so a test that dies never leaves it behind.
"""
import http.server
import json
import os
import signal
import ssl
import sys
import threading


def main():
    root, chain, key, log = sys.argv[1:5]
    root = os.path.realpath(root)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _file(self):
            rel = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.realpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return None
            return path

        def _redirect(self):
            rel = self.path.split("?", 1)[0].lstrip("/") + ".redirect"
            path = os.path.realpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return None
            with open(path) as f:
                return f.read().strip()

        def _log(self):
            with log_lock, open(log, "a") as f:
                f.write(json.dumps({"path": self.path,
                                    "accept": self.headers.get("Accept")}) + "\n")

        def _answer(self, with_body):
            self._log()
            redirect = self._redirect()
            if redirect is not None:
                self.send_response(302)
                self.send_header("Location", redirect)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = self._file()
            if path is None:
                body = b"not found\n"
                self.send_response(404)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if with_body:
                with open(path, "rb") as f:
                    while True:
                        chunk = f.read(1 << 16)
                        if not chunk:
                            break
                        self.wfile.write(chunk)

        def do_GET(self):
            self._answer(True)

        def do_HEAD(self):
            self._answer(False)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            sys.stdin.buffer.read()
        finally:
            stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
