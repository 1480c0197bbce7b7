"""A test shop for the application half: an HTTPS server that speaks the shop's
protocols as an independent implementation, signing with the shop's own key.

usage: test_shop.py --config FILE --control DIR --address ADDRESS [--port PORT]
                    --cert PEM --key PEM [--tls NAME=CERT:KEY ...]

The config file describes the shop (JSON):
  signingSeed           base64 of the 32-byte seed of the shop's setup signing key
  siteID                the shop
  for remote setups (coordination_service.py):
  invitationID          the remote invitation it issued
  capabilityPublicKey   base64 Ed25519 key that signs the invitation's claims
  setup                 {"hostPublicKey", "destination", "clientAddress", "httpsOrigin"}:
                        the setup's values, and the address admissions hand out
  employee              {"memberID", "invitationID", "configuration"}: what receipts name
  for the account and device interface: see shop_accounts.py.

The control directory steers and records the shop while it runs:
  behaviour.json  read at every request and connection (written by rename): an object
                  keyed by the endpoint's name ("start", "poll", "close"; "login",
                  "session", "challenge", "enroll", "devices", "config"), each an
                  object of knobs:
                    status N      answer with this status (302 adds a Location)
                    error TEXT    the reply is {"error": TEXT}
                    body TEXT     the reply is exactly this text (UTF-8)
                    setCookie     add a Set-Cookie header
                    padTo N       pad the reply with spaces to N bytes
                    chunked       send without Content-Length
                    delay S       wait S seconds before answering
                    omit [KEYS]   leave these keys out of the reply
                    tokenLength N, expiresAtOffset S       (start)
                    phase TEXT, offer "setup"|"approval"|"null"|"absent"   (poll)
                    and those of shop_accounts.py for its endpoints
                  beside them "now": the Unix time the shop signs at (the clock by
                  default), and "tls": the name of the certificate that new
                  connections get (the --cert one is "leaf").
  requests.jsonl  one line per request: {"method", "path", "contentType", "cookie",
                  "headers" (lower-case names), "body"}
  events.jsonl    one line per event: {"event": "handshake", "certificate", "ok", "error"},
                  {"event": "proof", "requestID", "accepted"}, {"event": "replyCut", "path",
                  "sent"} (the client hung up before the whole reply was written)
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
import shop_accounts
import shop_documents

# The servers' shared helpers live beside the engine's test servers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "testing"))
import serving  # noqa: E402

PIECE = 65536


class Shop:
    def __init__(self, config, control):
        self.control = control
        self.lock = threading.Lock()
        signer = shop_documents.ShopSigner(base64.b64decode(config["signingSeed"]))
        self.coordination = coordination_service.CoordinationService(config, signer)
        self.accounts = shop_accounts.AccountService(config, signer, self.event)

    def behaviour(self):
        try:
            with open(os.path.join(self.control, "behaviour.json")) as source:
                return json.load(source)
        except FileNotFoundError:
            return {}

    def append(self, name, entry):
        with open(os.path.join(self.control, name), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def record(self, entry):
        self.append("requests.jsonl", entry)

    def event(self, entry):
        self.append("events.jsonl", entry)

    def answer(self, method, path, headers, body):
        """Returns (status, reply object, knobs, extra header pairs) for one request."""
        behaviour = self.behaviour()
        now = behaviour.get("now", int(time.time()))
        try:
            request = json.loads(body) if body else None
        except ValueError:
            return 400, {"error": "not JSON"}, {}, []
        if method == "POST" and path in coordination_service.PATHS:
            knobs = behaviour.get(path.rsplit("/", 1)[1], {})
            status, reply = self.coordination.handle(path, request, knobs, now)
            return status, reply, knobs, []
        endpoint = shop_accounts.ENDPOINTS.get((method, path))
        if endpoint is not None:
            knobs = behaviour.get(endpoint, {})
            status, reply, extra = self.accounts.handle(endpoint, headers, request, knobs, now)
            return status, reply, knobs, extra
        return 404, {"error": "not found"}, {}, []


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
        headers = {name.lower(): value for name, value in self.headers.items()}
        with self.shop.lock:
            self.shop.record({"method": self.command, "path": self.path,
                              "contentType": self.headers.get("Content-Type"),
                              "cookie": self.headers.get("Cookie"), "headers": headers, "body": logged})
            status, reply, knobs, extra = self.shop.answer(self.command, self.path, headers, body)
        if knobs.get("delay"):
            time.sleep(knobs["delay"])
        if "error" in knobs:
            reply = {"error": knobs["error"]}
        self.send(knobs.get("status", status), reply, knobs, extra)

    def send(self, status, reply, knobs, extra):
        for key in knobs.get("omit", []):
            reply.pop(key, None)
        data = knobs["body"].encode("utf-8") if "body" in knobs else shop_documents.compact(reply)
        if status in (204, 304):
            self.send_response(status)
            self.end_headers()
            return
        total = max(len(data), knobs.get("padTo", 0))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if status in (301, 302, 303, 307, 308):
            self.send_header("Location", self.path)
        if knobs.get("setCookie"):
            self.send_header("Set-Cookie", "shop_session=1; Secure; HttpOnly")
        for name, value in extra:
            self.send_header(name, value)
        chunked = knobs.get("chunked")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        sent = 0
        try:
            # Written piece by piece, so that padding of any size costs no memory and a
            # client that hangs up early is noticed.
            while sent < total:
                piece = data[sent:sent + PIECE] if sent < len(data) else b""
                piece += b" " * (min(PIECE, total - sent) - len(piece))
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.shop.event({"event": "replyCut", "path": self.path, "sent": sent})
            self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any


class Server(serving.PerConnectionTls, http.server.ThreadingHTTPServer):
    daemon_threads = True
    contexts = {}

    def tls_for(self):
        name = Handler.shop.behaviour().get("tls", "leaf")
        return name, self.contexts[name]

    def handshake_done(self, name, error):
        Handler.shop.event({"event": "handshake", "certificate": name, "ok": error is None,
                            "error": None if error is None else str(error)})


def main():
    parser = argparse.ArgumentParser()
    for name in ("--config", "--control", "--address", "--cert", "--key"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="append", default=[], help="NAME=CERT:KEY, another certificate to offer")
    args = parser.parse_args()
    with open(args.config) as source:
        config = json.load(source)
    Handler.shop = Shop(config, args.control)
    Server.contexts["leaf"] = serving.tls_context(args.cert, args.key)
    for entry in args.tls:
        name, _, files = entry.partition("=")
        cert, _, key = files.partition(":")
        Server.contexts[name] = serving.tls_context(cert, key)
    server = serving.listen(Server, Handler, args.address, args.port)
    serving.announce(server, os.path.join(args.control, "ready"))
    server.serve_forever()


if __name__ == "__main__":
    main()
