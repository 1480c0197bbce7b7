"""A test shop for the application half: an HTTPS server that speaks the shop's
protocols as an independent implementation, signing with the shop's own key.

usage: test_shop.py --config FILE --control DIR --address ADDRESS --port PORT
                    --cert PEM --key PEM

The config file describes the shop (JSON):
  signingSeed           base64 of the 32-byte seed of the shop's setup signing key
  siteID, invitationID  the shop and the remote invitation it issued
  capabilityPublicKey   base64 Ed25519 key that signs the invitation's claims
  setup                 {"hostPublicKey", "destination", "clientAddress", "httpsOrigin"}:
                        the setup's values, and the address admissions hand out
  employee              {"memberID", "invitationID", "configuration"}: what receipts name

The control directory steers and records the shop while it runs:
  behaviour.json  read at every request (written by rename): an object keyed by the
                  endpoint's last path component ("start", "poll", "close"), each an
                  object of knobs:
                    status N      answer with this status (302 adds a Location)
                    setCookie     add a Set-Cookie header
                    padTo N       pad the JSON reply with spaces to N bytes
                    chunked       send without Content-Length
                    delay S       wait S seconds before answering
                    omit [KEYS]   leave these keys out of the reply
                    tokenLength N, expiresAtOffset S       (start)
                    phase TEXT, offer "setup"|"approval"|"null"|"absent"   (poll)
                  and "now": the Unix time the shop signs at (the clock by default).
  requests.jsonl  one line per request: {"method", "path", "contentType", "cookie", "body"}
  ready           written once the server listens: the port.
"""
import argparse
import base64
import http.server
import json
import os
import sys
import threading
import time

import coordination_service
import shop_documents

# The servers' shared helpers live beside the engine's test servers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "testing"))
import serving  # noqa: E402


class Shop:
    def __init__(self, config, control):
        self.control = control
        self.lock = threading.Lock()
        signer = shop_documents.ShopSigner(base64.b64decode(config["signingSeed"]))
        self.coordination = coordination_service.CoordinationService(config, signer)

    def behaviour(self):
        try:
            with open(os.path.join(self.control, "behaviour.json")) as source:
                return json.load(source)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        with open(os.path.join(self.control, "requests.jsonl"), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, method, path, body):
        """Returns (status, reply object, knobs) for one request."""
        behaviour = self.behaviour()
        now = behaviour.get("now", int(time.time()))
        if method == "POST" and path in coordination_service.PATHS:
            knobs = behaviour.get(path.rsplit("/", 1)[1], {})
            try:
                request = json.loads(body)
            except ValueError:
                return 400, {"error": "not JSON"}, knobs
            status, reply = self.coordination.handle(path, request, knobs, now)
            return status, reply, knobs
        return 404, {"error": "not found"}, {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    shop = None

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        try:
            logged = json.loads(body) if body else None
        except ValueError:
            logged = body.decode("utf-8", "replace")
        with self.shop.lock:
            self.shop.record({"method": self.command, "path": self.path,
                              "contentType": self.headers.get("Content-Type"),
                              "cookie": self.headers.get("Cookie"), "body": logged})
            status, reply, knobs = self.shop.answer(self.command, self.path, body)
        if knobs.get("delay"):
            time.sleep(knobs["delay"])
        self.send(knobs.get("status", status), reply, knobs)

    def send(self, status, reply, knobs):
        for key in knobs.get("omit", []):
            reply.pop(key, None)
        data = shop_documents.compact(reply)
        if status in (204, 304):
            self.send_response(status)
            self.end_headers()
            return
        if knobs.get("padTo"):
            data += b" " * max(0, knobs["padTo"] - len(data))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if status in (301, 302, 303, 307, 308):
            self.send_header("Location", self.path)
        if knobs.get("setCookie"):
            self.send_header("Set-Cookie", "shop_session=1; Secure; HttpOnly")
        if knobs.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(data), 4096):
                piece = data[start:start + 4096]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    for name in ("--config", "--control", "--address", "--cert", "--key"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with open(args.config) as source:
        config = json.load(source)
    Handler.shop = Shop(config, args.control)
    server = serving.listen(Server, Handler, args.address, args.port)
    serving.wrap_tls(server, args.cert, args.key)
    serving.announce(server, os.path.join(args.control, "ready"))
    server.serve_forever()


if __name__ == "__main__":
    main()
