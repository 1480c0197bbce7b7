"""The coordination service's "/v1/device/" interface: start, poll, proof and close of
one introduction, with the host side of ICE behind it. See PROTOCOL.md."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import time
import uuid

import signing
from https_service import Response, find_by_token, json_response
from ice_host import HostAgent

TICKET_SECONDS = 90
SIGNAL_LIFETIME = 90  # a signal is dated this long before the challenge's expiry


def refused(reason, status=403):
    return json_response({"error": reason}, status)


class Introduction:
    def __init__(self, identity, request_id, token, expires_at):
        self.identity = identity
        self.request_id = request_id
        self.token = token
        self.expires_at = expires_at
        self.challenge = None  # (payload bytes, signed document)
        self.offer = None
        self.closed = False
        self.agent = None


class DeviceIntroductions:
    def __init__(self, shop):
        self.shop = shop
        self.introductions = {}
        self.agents = {}  # device ID -> the latest host agent, which carries its traffic

    def install(self, service):
        service.route("POST", "/v1/device/start", self.start)
        service.route("POST", "/v1/device/poll", self.poll)
        service.route("POST", "/v1/device/proof", self.proof)
        service.route("POST", "/v1/device/close", self.close)

    async def start(self, request):
        faults = self.shop.faults()
        try:
            asked = json.loads(request.body)
            key = (asked["siteID"], asked["deviceID"], asked["publicKey"])
        except (ValueError, KeyError, TypeError):
            return refused("malformed start", 400)
        identity = self.shop.identity(*key)
        if identity is None:
            self.shop.events.log("start", known=False)
            return refused("unknown device")
        request_id = str(uuid.uuid4())
        if faults.get("upper-case-request-id"):
            request_id = request_id.upper()
        token = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        seconds = faults.get("ticket-seconds", TICKET_SECONDS)
        introduction = Introduction(identity, request_id, token, int(time.time()) + seconds)
        self.introductions[request_id] = introduction
        self.shop.events.log("start", known=True, requestID=request_id, deviceID=identity["deviceID"])
        ticket = {"requestID": request_id, "token": token, "expiresAt": introduction.expires_at}
        if faults.get("start-status"):
            return json_response(ticket, faults["start-status"])
        if faults.get("start-redirect"):
            return json_response(ticket, 302, headers=[("Location", "/v1/device/start")])
        if faults.get("start-not-json"):
            return Response(200, b"ticket")
        if faults.get("start-reply-bytes"):
            # Padded with a key the client ignores, to exactly the size asked for.
            ticket["padding"] = ""
            ticket["padding"] = "a" * (faults["start-reply-bytes"] - len(signing.compact(ticket)))
        return json_response(ticket)

    async def poll(self, request):
        faults = self.shop.faults()
        introduction, _ = find_by_token(self.introductions, request.body)
        if introduction is None:
            return refused("unknown ticket", 404)
        self.shop.events.log("poll", requestID=introduction.request_id)
        if faults.get("hold-poll-seconds"):
            await asyncio.sleep(faults["hold-poll-seconds"])
        if faults.get("poll-fails"):
            return refused("poll failed", 503)
        if faults.get("denied"):
            return json_response({"phase": "denied"})
        if introduction.closed:
            return json_response({"phase": "closed"})
        if faults.get("no-challenge"):
            return json_response({"phase": "waiting"})
        if introduction.challenge is None:
            introduction.challenge = self._challenge(introduction)
        state = {"phase": "challenged", "challenge": introduction.challenge[2]}
        if introduction.offer is not None:
            state = {"phase": "offered", "challenge": introduction.challenge[2], "offer": introduction.offer}
        return json_response(state)

    def _challenge(self, introduction):
        challenge = {
            "version": 2,
            "requestID": introduction.request_id,
            "sessionID": os.urandom(16).hex(),
            "nonce": os.urandom(32).hex(),
            "expiresAt": introduction.expires_at,
            "identity": signing.ordered_identity(introduction.identity),
        }
        payload = signing.challenge_text(challenge).encode()
        return challenge, payload, self.shop.root.sign("connection-challenge", payload)

    async def proof(self, request):
        introduction, _ = find_by_token(self.introductions, request.body)
        if introduction is None:
            return refused("unknown ticket", 404)
        if introduction.challenge is None or introduction.agent is not None:
            return refused("no challenge to answer", 409)
        try:
            members = {key: (value, raw) for key, value, raw in signing.top_level_members(request.body.decode())}
            proof = signing.unb64(members["proof"][0])
            client_signal, signal_raw = members["signal"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return refused("malformed proof", 400)
        challenge, payload, _document = introduction.challenge
        identity = introduction.identity
        expected = signing.connection_proof(self.shop.host_private, identity["publicKey"], payload,
                                            signal_raw.encode())
        reason = None
        if not hmac.compare_digest(proof, expected):
            reason = "proof does not verify"
        elif not self._client_signal_fits(client_signal, challenge):
            reason = "signal does not fit the challenge"
        self.shop.events.log("proof", requestID=introduction.request_id, valid=reason is None, reason=reason)
        if reason:
            return refused(reason)
        introduction.agent = HostAgent(self.shop.events)
        asyncio.get_running_loop().create_task(self._offer(introduction, client_signal, signal_raw))
        return json_response({})

    @staticmethod
    def _client_signal_fits(signal, challenge):
        identity = challenge["identity"]
        site_hash = hashlib.sha256(signing.challenge_text(challenge).encode()).hexdigest()
        wanted = {"version": 1, "sessionID": challenge["sessionID"], "side": "client", "siteID": identity["siteID"],
                  "siteHash": site_hash, "hostKey": identity["hostKey"], "peerKey": identity["publicKey"],
                  "peerAddress": identity["peerAddress"], "created": challenge["expiresAt"] - SIGNAL_LIFETIME,
                  "expires": challenge["expiresAt"]}
        if not isinstance(signal, dict) or any(signal.get(key) != value for key, value in wanted.items()):
            return False
        candidates = signal.get("candidates")
        return isinstance(candidates, list) and 1 <= len(candidates) <= 8 and \
            isinstance(signal.get("username"), str) and isinstance(signal.get("password"), str)

    async def _offer(self, introduction, client_signal, signal_raw):
        faults = self.shop.faults()
        agent = introduction.agent
        await agent.gather()
        username, password = agent.credentials()
        host_signal = dict(client_signal)
        host_signal.update(side="client" if faults.get("client-side-offer") else "host",
                           username=username, password=password, candidates=agent.candidates())
        hashed = signal_raw
        if faults.get("reformatted-signal"):
            hashed = json.dumps(json.loads(signal_raw), indent=1, sort_keys=True)
        offer = {"version": 2, "requestID": introduction.request_id,
                 "clientSHA256": hashlib.sha256(hashed.encode()).hexdigest(),
                 "signal": json.loads(signing.signal_text(host_signal))}
        payload = signing.compact(offer).encode()
        device = introduction.identity["deviceID"]
        previous = self.agents.get(device)
        self.agents[device] = agent
        if previous is not None:
            await previous.close()
        accepting = asyncio.get_running_loop().create_task(
            agent.accept(client_signal, self.shop.wireguard, max(1, client_signal["expires"] - time.time())))
        agent.task = accepting
        if faults.get("offer-delay-seconds"):
            await asyncio.sleep(faults["offer-delay-seconds"])
        introduction.offer = self.shop.root.sign("connection-offer", payload)
        self.shop.events.log("offer", requestID=introduction.request_id)

    async def close(self, request):
        introduction, _ = find_by_token(self.introductions, request.body)
        if introduction is None:
            self.shop.events.log("close", known=False)
            return refused("unknown ticket", 404)
        introduction.closed = True
        self.shop.events.log("close", known=True, requestID=introduction.request_id)
        return json_response({})
