"""The coordination service's HTTPS relay, "/v4/relay/": the signed policy, the device's
approval (start, poll, proof, close) with its challenge and grant, and the data calls
(check, push, pull, close) that carry frames to and from wireguard-go. See PROTOCOL.md."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import time
import uuid

import signing
from https_service import Response, find_by_token, json_response
from ice_host import MAGIC, unframe

POLICY_SECONDS = 50
GRANT_SECONDS = 50
TICKET_SECONDS = 90
LONGEST_SESSION = 3600
RELAY_PROOF_TEXT = b"Halcyra Tovel HTTPS relay/v4/device-proof"
ADMISSION_INFO = b"Halcyra Tovel/v4/relay-admission"
IDENTITY_LABEL = "Halcyra Tovel/v4/relay-identity"
IDENTITY_DIGEST_ORDER = ["siteID", "deviceID", "memberID", "publicKey", "hostKey", "peerAddress", "destination",
                         "httpsOrigin", "purpose", "invitationID"]
MOST_PACKETS = 8


def identity_hash(identity):
    parts = [IDENTITY_LABEL] + [identity.get(key, "") for key in IDENTITY_DIGEST_ORDER]
    return hashlib.sha256(b"\x00".join(part.encode() for part in parts)).hexdigest()


def unpadded(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def refused(reason, status=403):
    return json_response({"error": reason}, status)


class Session:
    """One relay session: its grant's fields and the socket towards wireguard-go."""

    def __init__(self, identity, client_token_sha256):
        self.identity = identity
        self.session_id = os.urandom(16).hex()
        self.started_at = int(time.time())
        self.client_token_sha256 = client_token_sha256
        self.host_token = unpadded(os.urandom(32))
        self.udp = None
        self.inbound = asyncio.Queue()
        self.reader = None
        self.first_expiry = None
        self.closed = False


class Approval:
    def __init__(self, identity, request_id, token, expires_at, session):
        self.identity = identity
        self.request_id = request_id
        self.token = token
        self.expires_at = expires_at
        self.session = session
        self.challenge = None  # (payload, document)
        self.proved = False


class Relay:
    def __init__(self, shop):
        self.shop = shop
        self.policies = {}   # nonce -> (policy, expiresAt)
        self.approvals = {}  # requestID -> Approval
        self.sessions = {}   # sessionID -> Session
        self.fault_state = {}  # faults text -> when first seen, pushes dropped

    def install(self, service):
        for path, handler in [("policy", self.policy), ("device/start", self.start), ("device/poll", self.poll),
                              ("device/proof", self.proof), ("device/close", self.close_approval),
                              ("check", self.check), ("push", self.push), ("pull", self.pull),
                              ("close", self.close_session)]:
            service.route("POST", "/v4/relay/" + path, handler)

    # --- the documents -------------------------------------------------------------

    def _admission_token(self, identity, policy):
        salt = hashlib.sha256(policy["origin"].encode() + b"\x00" + policy["nonce"].encode() + b"\x00" +
                              identity_hash(identity).encode()).digest()
        shared = signing.x25519_shared(self.shop.host_private, identity["publicKey"])
        return unpadded(signing.hkdf(shared, salt, ADMISSION_INFO))

    def _grant(self, session, faults, label="https-relay-grant-v4", renewal=False):
        """The session's grant (or, with the challenge label, its challenge). Renewals are
        the grants of data replies; the switches that spoil a grant spoil only those."""
        now = int(time.time())
        lifetime = faults.get("grant-seconds", GRANT_SECONDS)
        expires = min(now + lifetime, session.started_at + LONGEST_SESSION)
        started = session.started_at
        if renewal and faults.get("grant-never-renewed"):
            expires = session.first_expiry
            now = min(now, expires - 1)
        if renewal and faults.get("grant-earlier"):
            expires = min(now + 5, session.first_expiry - 1)
        if renewal and faults.get("grant-other-start"):
            started += 1
        if label == "https-relay-grant-v4" and session.first_expiry is None:
            session.first_expiry = expires
        grant = {"version": 4, "origin": self.shop.relay_origin, "sessionID": session.session_id,
                 "identity": signing.ordered_identity(session.identity), "startedAt": started,
                 "issuedAt": now, "expiresAt": expires, "nonce": os.urandom(16).hex(),
                 "clientTokenSHA256": session.client_token_sha256,
                 "hostTokenSHA256": hashlib.sha256(session.host_token.encode()).hexdigest()}
        payload = signing.compact(grant).encode()
        return payload, self.shop.root.sign(label, payload)

    # --- control calls -------------------------------------------------------------

    def _control_reply(self, value, faults):
        headers = [("Set-Cookie", "relay=1; Secure")] if faults.get("set-cookie") else []
        return json_response(value, headers=headers)

    async def policy(self, request):
        faults = self.shop.faults()
        self.shop.events.log("relay-policy")
        if faults.get("policy-fails"):
            return refused("no policy", 503)
        try:
            site_id = json.loads(request.body)["siteID"]
        except (ValueError, KeyError, TypeError):
            return refused("malformed policy request", 400)
        now = int(time.time())
        policy = {"version": 4, "siteID": site_id, "origin": self.shop.relay_origin,
                  "hostKey": signing.b64(signing.public_x25519(self.shop.host_private)),
                  "enabled": not faults.get("policy-disabled"), "issuedAt": now,
                  "expiresAt": now + POLICY_SECONDS, "nonce": os.urandom(16).hex(), "admissions": []}
        if not faults.get("not-admitted"):
            for identity in self.shop.identities:
                if identity["siteID"] == site_id:
                    token = self._admission_token(identity, policy)
                    policy["admissions"].append({"identitySHA256": identity_hash(identity),
                                                 "tokenSHA256": hashlib.sha256(token.encode()).hexdigest()})
        self.policies[policy["nonce"]] = (policy, policy["expiresAt"])
        document = self.shop.root.sign("https-relay-policy-v4", signing.compact(policy).encode())
        return self._control_reply({"document": document}, faults)

    async def start(self, request):
        faults = self.shop.faults()
        try:
            asked = json.loads(request.body)
            policy, expires = self.policies[asked["policyNonce"]]
            identity = asked["identity"]
            token = asked["admissionToken"]
            client_digest = asked["clientTokenSHA256"]
        except (ValueError, KeyError, TypeError):
            return refused("malformed or unknown start", 400)
        known = next((i for i in self.shop.identities if signing.ordered_identity(i) == identity), None)
        admitted = known is not None and time.time() < expires and hmac.compare_digest(
            hashlib.sha256(token.encode()).hexdigest(), hashlib.sha256(self._admission_token(known, policy).encode())
            .hexdigest())
        self.shop.events.log("relay-start", admitted=admitted)
        if not admitted:
            return refused("not admitted")
        approval = Approval(known, str(uuid.uuid4()), unpadded(os.urandom(32)), int(time.time()) + TICKET_SECONDS,
                            Session(known, client_digest))
        self.approvals[approval.request_id] = approval
        return self._control_reply({"requestID": approval.request_id, "token": approval.token,
                                    "expiresAt": approval.expires_at}, faults)

    async def poll(self, request):
        faults = self.shop.faults()
        approval, _ = find_by_token(self.approvals, request.body)
        if approval is None:
            return refused("unknown ticket", 404)
        if approval.challenge is None:
            approval.challenge = self._grant(approval.session, faults, "https-relay-challenge-v4")
        if approval.proved or faults.get("offered-before-proof"):
            _payload, offer = self._grant(approval.session, faults)
            self.sessions[approval.session.session_id] = approval.session
            return self._control_reply({"phase": "offered", "offer": offer}, faults)
        return self._control_reply({"phase": "challenged", "challenge": approval.challenge[1]}, faults)

    async def proof(self, request):
        faults = self.shop.faults()
        approval, asked = find_by_token(self.approvals, request.body)
        if approval is None or approval.challenge is None:
            return refused("unknown ticket", 404)
        try:
            proof = signing.unb64(asked["proof"])
        except (ValueError, KeyError, TypeError):
            return refused("malformed proof", 400)
        expected = signing.connection_proof(self.shop.host_private, approval.identity["publicKey"],
                                            approval.challenge[0], RELAY_PROOF_TEXT)
        approval.proved = hmac.compare_digest(proof, expected)
        self.shop.events.log("relay-proof", valid=approval.proved)
        if not approval.proved:
            return refused("proof does not verify")
        return self._control_reply({}, faults)

    async def close_approval(self, request):
        approval, _ = find_by_token(self.approvals, request.body)
        self.shop.events.log("relay-device-close", known=approval is not None)
        if approval is not None:
            del self.approvals[approval.request_id]
        return json_response({})

    # --- data calls ----------------------------------------------------------------

    def _session(self, asked):
        """The session a data call names, with its token checked, or None."""
        session = self.sessions.get(asked.get("sessionID"))
        if session is None or session.closed or asked.get("side") != "client":
            return None
        digest = hashlib.sha256(str(asked.get("token", "")).encode()).hexdigest()
        return session if hmac.compare_digest(digest, session.client_token_sha256) else None

    def _data_fault(self, faults, path):
        """A reply that a switch puts in place of the real one, or None.
        Counted switches count from the moment their faults were set."""
        key = json.dumps(faults, sort_keys=True)
        seen = self.fault_state.setdefault(key, {"since": time.time(), "dropped": 0})
        if faults.get("backpressure-seconds") and time.time() < seen["since"] + faults["backpressure-seconds"]:
            return Response(429, b'{"error":"slow down"}')
        if path == "push" and seen["dropped"] < faults.get("drop-pushes", 0):
            seen["dropped"] += 1
            return Response(200, b'{"sequence":0}' * 8, cut=True)
        return None

    def _data_reply(self, session, asked, faults, packets=()):
        _payload, grant = self._grant(session, faults, renewal=True)
        sequence = asked["sequence"] + (1 if faults.get("wrong-sequence") else 0)
        reply = {"sequence": sequence, "grant": grant}
        if packets:
            reply["packets"] = [signing.b64(p) for p in packets]
        headers = [("Set-Cookie", "relay=1; Secure")] if faults.get("set-cookie") else []
        return json_response(reply, headers=headers)

    async def _parse_data(self, request, path):
        faults = self.shop.faults()
        try:
            asked = json.loads(request.body)
        except ValueError:
            return None, None, refused("malformed", 400)
        session = self._session(asked)
        self.shop.events.log("relay-" + path, sequence=asked.get("sequence"),
                             packets=len(asked.get("packets", [])), known=session is not None)
        if session is None:
            return None, None, refused("unknown session", 404)
        fault = self._data_fault(faults, path)
        if fault is not None:
            return None, None, fault
        return session, asked, None

    def _bridge(self, session):
        """The session's socket towards wireguard-go, opened on first use."""
        if session.udp is None:
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.setblocking(False)
            udp.connect(self.shop.wireguard)
            session.udp = udp
            loop = asyncio.get_running_loop()
            loop.add_reader(udp, self._from_wireguard, session)
        return session.udp

    def _from_wireguard(self, session):
        try:
            message = session.udp.recv(4096)
        except OSError:
            return
        session.inbound.put_nowait(MAGIC + message)

    async def check(self, request):
        session, asked, early = await self._parse_data(request, "check")
        if session is None:
            return early
        self._bridge(session)
        return self._data_reply(session, asked, self.shop.faults())

    async def push(self, request):
        session, asked, early = await self._parse_data(request, "push")
        if session is None:
            return early
        udp = self._bridge(session)
        if self.shop.faults().get("hold-push-seconds"):
            await asyncio.sleep(self.shop.faults()["hold-push-seconds"])
        for packet in asked.get("packets", []):
            message = unframe(signing.unb64(packet))
            if message is not None:
                try:
                    udp.send(message)
                except OSError:
                    pass
        return self._data_reply(session, asked, self.shop.faults())

    async def pull(self, request):
        session, asked, early = await self._parse_data(request, "pull")
        if session is None:
            return early
        faults = self.shop.faults()
        self._bridge(session)
        # Held until a frame comes, at most a few seconds (a client that spins shows).
        packets = []
        try:
            packets.append(await asyncio.wait_for(session.inbound.get(), faults.get("pull-hold-seconds", 2)))
        except asyncio.TimeoutError:
            pass
        while packets and len(packets) < MOST_PACKETS and not session.inbound.empty():
            packets.append(session.inbound.get_nowait())
        if faults.get("nine-packets"):
            packets = [MAGIC + b"\x04\x00\x00\x00" + bytes(28)] * 9
        return self._data_reply(session, asked, faults, packets)

    async def close_session(self, request):
        faults = self.shop.faults()
        try:
            asked = json.loads(request.body)
        except ValueError:
            return refused("malformed", 400)
        session = self._session(asked)
        self.shop.events.log("relay-close", known=session is not None)
        if session is None:
            return refused("unknown session", 404)
        session.closed = True
        if session.udp is not None:
            asyncio.get_running_loop().remove_reader(session.udp)
            session.udp.close()
        return self._data_reply(session, asked, faults)
