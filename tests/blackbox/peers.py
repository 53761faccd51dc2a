"""Recording HTTP(S) peers for the black-box suites."""

import http.server
import threading
import time


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class RecordingPeer:
    """An HTTP server on loopback that records every request and answers
    with `status` and `body` after `delay` seconds, or with the pair that
    `respond(request)` returns."""

    def __init__(self, status=200, body=b'{"errcode":0}', delay=0.0, ssl_context=None, host="127.0.0.1",
                 respond=None):
        self.status, self.body, self.delay, self.respond = status, body, delay, respond
        self.requests = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                request = Recorded(self.command, self.path, dict(self.headers), data)
                peer.requests.append(request)
                if peer.delay:
                    time.sleep(peer.delay)
                status, body = peer.respond(request) if peer.respond else (peer.status, peer.body)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = _handle

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if ssl_context is not None else "http"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
