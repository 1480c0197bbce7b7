"""A small HTTPS server for the engine's tests.

usage: https_server.py ADDRESS PORT CERT KEY READY_FILE

Routes (GET and POST alike):
  /json                 200 application/json; charset=utf-8
  /text                 200 text/plain
  /cookie               200 application/json with Set-Cookie
  /size/N               200 application/json, N bytes with Content-Length
  /chunked/N            200 application/json, N bytes chunked (no Content-Length)
  /status/N             status N, application/json
  /redirect             302 to /json
  /slow                 answers after 30 seconds
  /echo and /api/...    200 application/json: {"method", "path", "contentType", "body"} of
                        the request (the body as text). On /api/ paths a JSON body with a
                        "reply" key asks for another reply instead: "cookie", "text",
                        "size:N", "status:N" or "slow".
"""
import http.server
import json
import os
import socket
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/json":
            self.reply(200, b'{"ok":true}', "application/json; charset=utf-8")
        elif path == "/text":
            self.reply(200, b"plain", "text/plain")
        elif path == "/cookie":
            self.reply(200, b'{"ok":true}', extra=[("Set-Cookie", "session=1; Secure")])
        elif path.startswith("/size/"):
            self.reply(200, b"a" * int(path[len("/size/"):]))
        elif path.startswith("/chunked/"):
            size = int(path[len("/chunked/"):])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while size > 0:
                step = min(size, 1000)
                self.wfile.write(b"%x\r\n" % step + b"a" * step + b"\r\n")
                size -= step
            self.wfile.write(b"0\r\n\r\n")
        elif path.startswith("/status/"):
            status = int(path[len("/status/"):])
            self.reply(status, b'{"status":%d}' % status)
        elif path == "/redirect":
            self.reply(302, b"{}", extra=[("Location", "/json")])
        elif path == "/slow":
            time.sleep(30)
            self.reply(200, b"{}")
        elif path.startswith("/api/") and self.wanted(body):
            self.handle_wanted(self.wanted(body))
        elif path == "/echo" or path.startswith("/api/"):
            self.reply(200, json.dumps({"method": self.command, "path": path,
                                        "contentType": self.headers.get("Content-Type", ""),
                                        "body": body.decode("utf-8", "replace")}).encode())
        else:
            self.reply(404, b'{"error":"not found"}')

    @staticmethod
    def wanted(body):
        try:
            value = json.loads(body)
        except ValueError:
            return None
        return value.get("reply") if isinstance(value, dict) else None

    def handle_wanted(self, wanted):
        kind, _, argument = wanted.partition(":")
        if kind == "cookie":
            self.reply(200, b'{"ok":true}', extra=[("Set-Cookie", "session=1; Secure")])
        elif kind == "text":
            self.reply(200, b"plain", "text/plain")
        elif kind == "size":
            self.reply(200, b"a" * int(argument), "application/json; charset=utf-8")
        elif kind == "status":
            self.reply(int(argument), b'{"error":"refused"}')
        elif kind == "slow":
            time.sleep(30)
            self.reply(200, b"{}")
        else:
            self.reply(400, b"{}")

    do_GET = handle_any
    do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Generous: it only frees the thread of a client that went away mid-handshake.
    handshake_timeout = 30

    def __init__(self, address, context):
        super().__init__(address, Handler)
        self.context = context

    # The handshake runs on the connection's own thread, not in accept(): a client that
    # goes away in the middle of one (its FIN lost with its stack) holds up no other.
    def finish_request(self, request, client_address):
        request.settimeout(self.handshake_timeout)
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except OSError:
            return
        connection.settimeout(None)
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            self.shutdown_request(connection)


def main():
    address, port, cert, key, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server((address, port), context)
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(ready + ".tmp", ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
