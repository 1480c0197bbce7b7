"""The pages of a shop's console for the browser's tests, over HTTPS.

usage: shop_console.py ADDRESS PORT CERT KEY LOG READY OTHER_ORIGIN

Routes:
  /               the console page (title "Shop Console"): sets the secure session cookie
                  "__Host-halcyra_session=s3cr3t" beside a secure and a plain cookie, and
                  links to OTHER_ORIGIN ("away"), /report.bin ("report"), /redirect-away
                  ("redirect"), /second ("second") and /second as a download ("save-second")
  /second         another console page (title "Second Page")
  /redirect-away  302 to OTHER_ORIGIN + "/"
  /report.bin     an attachment: REPORT below, application/octet-stream
  /broken.bin     an attachment that promises more bytes than it sends, then hangs up
  /endless.bin    an attachment that sends a first part and then holds the connection
                  until the client goes away
LOG gets one JSON line per accepted connection ({"connection": true}) and per request
({"path", "cookie"}); READY gets the port once the server listens.
"""
import json
import os
import select
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "testing"))
import https_server  # noqa: E402
import serving  # noqa: E402

REPORT = b"halcyra report line\n" * 200
SECOND = b"<!DOCTYPE html><title>Second Page</title><p>second</p>"

CONSOLE = """<!DOCTYPE html>
<html><head><title>Shop Console</title></head>
<body><p id="console">console</p>
<a id="away" href="{other}/">away</a>
<a id="report" href="/report.bin">report</a>
<a id="redirect" href="/redirect-away">redirect</a>
<a id="second" href="/second">second</a>
<a id="save-second" href="/second" download="second.html">save second</a>
</body></html>
"""


class Handler(https_server.Handler):
    """The engine's test server's replies, with the console's own routes."""

    def attachment_headers(self, name, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        self.server.record({"path": self.path, "cookie": self.headers.get("Cookie")})
        if self.path == "/":
            cookies = [("Set-Cookie", "__Host-halcyra_session=s3cr3t; Secure; Path=/; HttpOnly"),
                       ("Set-Cookie", "theme=dark; Secure; Path=/"),
                       ("Set-Cookie", "plain=1; Path=/")]
            page = CONSOLE.format(other=self.server.other_origin).encode()
            self.reply(200, page, "text/html; charset=utf-8", cookies)
        elif self.path == "/second":
            self.reply(200, SECOND, "text/html")
        elif self.path == "/redirect-away":
            self.reply(302, b"", "text/html", [("Location", self.server.other_origin + "/")])
        elif self.path == "/report.bin":
            self.attachment_headers("report.bin", len(REPORT))
            self.wfile.write(REPORT)
        elif self.path == "/broken.bin":
            self.attachment_headers("broken.bin", 100000)
            self.wfile.write(REPORT[:100])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif self.path == "/endless.bin":
            self.attachment_headers("endless.bin", 100 * 1024 * 1024)
            self.wfile.write(REPORT)
            self.wfile.flush()
            # Until the client hangs up: its read side then ends.
            while True:
                readable, _, _ = select.select([self.connection], [], [])
                if readable and not self.connection.recv(4096):
                    break
            self.close_connection = True
        else:
            self.reply(404, b"not found", "text/plain")


class Server(https_server.Server):
    def __init__(self, address, context, log, other_origin):
        super().__init__(address, context)
        self.RequestHandlerClass = Handler
        self.log = log
        self.other_origin = other_origin
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock, open(self.log, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def finish_request(self, request, client_address):
        self.record({"connection": True})
        super().finish_request(request, client_address)


def main():
    address, port, cert, key, log, ready, other = sys.argv[1:8]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = Server((address, int(port)), context, log, other)
    serving.announce(server, ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
