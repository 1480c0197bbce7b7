"""The shop's account and device interface under /api/: sign-in with a session cookie,
the session with its CSRF token, device challenges and enrollment with the proof
checked as the shop checks it, the account's devices and the shop's configuration.

Config keys it reads (beside the others of test_shop.py's config file):
  origin          the shop's https origin, which every request's Origin must equal
  hostPrivateKey  base64 of the WireGuard host's X25519 private key, for proofs
  configuration   the site configuration that signed invitations carry
  accounts        [{"id", "email", "password", "name", "mustChangePassword"}]

Knobs of its endpoints (behaviour.json): "decision" on enroll decides the new device at
once; "decide" on devices is the administrator deciding every pending device of the
account before the list is sent (for example "approved").
"""
import base64
import binascii
import hashlib
import hmac
import http.cookies
import json
import os
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import shop_documents

SESSION_COOKIE = "__Host-halcyra_session"
PROOF_PURPOSE = b"Dunmarrow Skyes/k5/harvest-quail-embers"
CHALLENGE_LIFETIME = 120

# The endpoint names that behaviour.json keys its knobs by.
ENDPOINTS = {
    ("POST", "/api/auth/login"): "login",
    ("GET", "/api/auth/session"): "session",
    ("POST", "/api/tovel/devices/challenge"): "challenge",
    ("POST", "/api/tovel/devices/enroll"): "enroll",
    ("GET", "/api/tovel/devices/"): "devices",
    ("GET", "/api/config"): "config",
}


def refusal(status, text):
    return status, {"error": text}, []


def proof_matches(host_private, challenge, proof):
    """The shop's own check: HMAC-SHA256 under HKDF-SHA256 of X25519(host key, device
    key), over the challenge's fields joined by NUL bytes."""
    device_public = X25519PublicKey.from_public_bytes(base64.b64decode(challenge["publicKey"], validate=True))
    shared = X25519PrivateKey.from_private_bytes(host_private).exchange(device_public)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=PROOF_PURPOSE, info=b"proof-key").derive(shared)
    message = b"\x00".join([PROOF_PURPOSE] + [challenge[k].lower().encode() for k in
                                              ("siteID", "memberID", "invitationID", "deviceID")] +
                           [challenge["publicKey"].encode(), challenge["nonce"].encode(),
                            str(challenge["expiresAt"]).encode()])
    return hmac.compare_digest(hmac.new(key, message, hashlib.sha256).digest(), proof)


class AccountService:
    def __init__(self, config, signer, record_event):
        self.config = config
        self.signer = signer
        self.record_event = record_event
        self.accounts = config.get("accounts", [])
        self.sessions = {}    # cookie value -> {"account", "csrf"}
        self.requests = {}    # lower-case request id -> {"account", "challenge"}
        self.devices = {}     # lower-case account id -> [device status]

    def session_of(self, headers):
        cookie = http.cookies.SimpleCookie()
        try:
            cookie.load(headers.get("cookie") or "")
        except http.cookies.CookieError:
            return None
        morsel = cookie.get(SESSION_COOKIE)
        return self.sessions.get(morsel.value) if morsel else None

    @staticmethod
    def user(account, knobs):
        return {"id": account["id"], "name": account["name"], "email": account["email"],
                "mustChangePassword": knobs.get("mustChangePassword", account.get("mustChangePassword", False))}

    def handle(self, endpoint, headers, body, knobs, now):
        """Returns (status, reply object, extra header pairs) for one request."""
        if headers.get("origin") != self.config.get("origin"):
            return refusal(403, "Requests must come from the shop's own origin.")
        session = self.session_of(headers)
        if endpoint == "login":
            return self.login(body)
        if endpoint == "session":
            if session is None:
                return 200, {}, []
            return 200, {"user": self.user(session["account"], knobs), "csrfToken": session["csrf"]}, []
        if endpoint == "config":
            return 200, {"accountsRequired": knobs.get("accountsRequired", True),
                         "network": {"httpsUrl": knobs.get("httpsUrl", self.config.get("origin"))}}, []
        if session is None:
            return refusal(401, "Sign in first.")
        account = session["account"]
        if endpoint == "devices":
            devices = self.devices.get(account["id"].lower(), [])
            if knobs.get("decide"):
                for status in devices:
                    if status["status"] == "pending":
                        self.decide(status, knobs["decide"], now)
            return 200, {"devices": devices}, []
        if headers.get("x-halcyra-csrf") != session["csrf"] or \
                headers.get("x-halcyra-account") != account["id"].lower():
            return refusal(403, "This request does not carry the session's token.")
        if endpoint == "challenge":
            return self.challenge(account, body, knobs, now)
        return self.enroll(account, body, knobs, now)

    def login(self, body):
        if not isinstance(body, dict):
            return refusal(400, "not JSON")
        for account in self.accounts:
            if account["email"] == body.get("email") and account["password"] == body.get("password"):
                value = base64.urlsafe_b64encode(os.urandom(24)).decode().rstrip("=")
                self.sessions[value] = {"account": account, "csrf": binascii.hexlify(os.urandom(16)).decode()}
                cookie = "%s=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % (SESSION_COOKIE, value)
                return 200, {"user": self.user(account, {})}, [("Set-Cookie", cookie)]
        return refusal(401, "Wrong e-mail or password.")

    def challenge(self, account, body, knobs, now):
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("deviceID", "publicKey", "name")):
            return refusal(400, "deviceID, publicKey and name are required.")
        request_id = str(uuid.uuid4())
        challenge = {"siteID": self.config["siteID"].lower(), "memberID": account["id"].lower(),
                     "invitationID": request_id, "deviceID": body["deviceID"], "publicKey": body["publicKey"],
                     "nonce": binascii.hexlify(os.urandom(32)).decode(), "expiresAt": now + CHALLENGE_LIFETIME}
        # A shop that answers for another member or invitation than it should.
        for key in ("memberID", "invitationID"):
            if knobs.get(key) == "other":
                challenge[key] = str(uuid.uuid4())
        challenge.update(knobs.get("challenge", {}))
        self.requests[request_id] = {"account": account, "challenge": challenge}
        return 200, {"requestID": request_id.upper(), "challenge": challenge}, []

    def decide(self, status, authorization, now):
        """The administrator's signed decision on a device, at the device's revision."""
        invitation = json.loads(shop_documents.unb64(status["invitation"]["payload"]))
        status["status"] = authorization
        status["decision"] = shop_documents.decision(self.signer, self.config["siteID"].lower(),
                                                     invitation["invitationID"], status["id"], status["publicKey"],
                                                     status["memberID"], now, authorization, status["revision"])

    def enroll(self, account, body, knobs, now):
        if not isinstance(body, dict) or not isinstance(body.get("requestID"), str):
            return refusal(400, "requestID and proof are required.")
        pending = self.requests.get(body["requestID"])
        if pending is None or pending["account"] is not account:
            return refusal(404, "No such request.")
        challenge = pending["challenge"]
        try:
            proof = base64.b64decode(body.get("proof", ""), validate=True)
            accepted = len(proof) == 32 and challenge["expiresAt"] > now and \
                proof_matches(base64.b64decode(self.config["hostPrivateKey"]), challenge, proof)
        except (binascii.Error, ValueError):
            accepted = False
        self.record_event({"event": "proof", "requestID": body["requestID"], "accepted": accepted})
        if not accepted:
            return refusal(403, "The device proof does not hold.")
        del self.requests[body["requestID"]]
        member = account["id"].lower()
        devices = self.devices.setdefault(member, [])
        earlier = [d for d in devices if d["id"] == challenge["deviceID"]]
        status = {"id": challenge["deviceID"], "memberID": member, "publicKey": challenge["publicKey"],
                  "status": "pending", "revision": earlier[0]["revision"] + 1 if earlier else 1,
                  "invitation": shop_documents.invitation(self.signer, self.config["configuration"],
                                                          challenge["invitationID"], challenge["deviceID"],
                                                          challenge["publicKey"], member, now)}
        if knobs.get("decision"):
            self.decide(status, knobs["decision"], now)
        devices[:] = [d for d in devices if d["id"] != challenge["deviceID"]] + [status]
        return 200, status, []
