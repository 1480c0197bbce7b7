"""A small HTTPS/1.1 server on asyncio for the test shop.

Each connection does its TLS handshake in its own task (with a limit), so a client that
goes away mid-handshake holds up nobody else. Requests are kept alive; bodies come with
Content-Length only. Handlers are registered per method and exact path:

    service.route("POST", "/v1/device/start", handler)

and called as `await handler(request)`, returning a Response (one with cut=True breaks
the connection in the middle of its body).
"""

import asyncio
import hmac
import json
import ssl

LARGEST_BODY = 1 << 20
HANDSHAKE_LIMIT = 5


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # lower-case names
        self.body = body


class Response:
    def __init__(self, status, body=b"{}", content_type="application/json", headers=(), cut=False):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers)
        # Cut off: the head announces the whole body, half of it is sent, and the
        # connection closes (the client sees a broken transfer, not a refusal).
        self.cut = cut


def find_by_token(table, body):
    """The entry of `table` that a JSON body names by "requestID", with its "token" checked
    in constant time, and the decoded body; (None, None) for anything else."""
    try:
        asked = json.loads(body)
        found = table.get(asked["requestID"])
        if found and hmac.compare_digest(found.token.encode(), asked["token"].encode()):
            return found, asked
    except (ValueError, KeyError, TypeError, AttributeError):
        pass
    return None, None


def json_response(value, status=200, headers=()):
    return Response(status, json.dumps(value, separators=(",", ":")).encode(), headers=headers)


REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


class HttpsService:
    def __init__(self, certificate, key):
        self.routes = {}
        # Called for a request no route takes; a plain 404 when none is set.
        self.fallback = None
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(certificate, key)
        self.context.set_alpn_protocols(["http/1.1"])

    def route(self, method, path, handler):
        self.routes[(method, path)] = handler

    async def serve(self, address, port):
        server = await asyncio.start_server(self._connection, address, port, ssl=self.context,
                                            ssl_handshake_timeout=HANDSHAKE_LIMIT)
        return server

    async def _connection(self, reader, writer):
        try:
            while True:
                request = await self._read(reader)
                if request is None:
                    break
                handler = self.routes.get((request.method, request.path), self.fallback)
                response = await handler(request) if handler else Response(404, b'{"error":"not found"}')
                self._write(writer, response)
                await writer.drain()
                if response.cut or request.headers.get("connection", "").lower() == "close":
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, ValueError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _read(reader):
        line = await reader.readline()
        if not line:
            return None
        method, path, _version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = {}
        while True:
            header = (await reader.readline()).decode("latin-1").rstrip("\r\n")
            if not header:
                break
            name, _, value = header.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "transfer-encoding" in headers:
            raise ValueError("chunked request bodies are not taken")
        length = int(headers.get("content-length", "0") or "0")
        if length > LARGEST_BODY:
            raise ValueError("request body too large")
        body = await reader.readexactly(length) if length else b""
        return Request(method, path, headers, body)

    @staticmethod
    def _write(writer, response):
        head = ["HTTP/1.1 %d %s" % (response.status, REASONS.get(response.status, "Status")),
                "Content-Type: " + response.content_type,
                "Content-Length: %d" % len(response.body)]
        head += ["%s: %s" % pair for pair in response.headers]
        body = response.body[:len(response.body) // 2] if response.cut else response.body
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
