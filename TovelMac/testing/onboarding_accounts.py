"""The account steps of the shop's onboarding interface for remote setups: status,
challenge and create, each a signed envelope {"request", "payload"} that the shop
checks on its own before it answers.

The request is signed with the invitation's capability key over
"Halcyra Tovel/v3/remote-account-request" and its fields joined by NUL; its
payloadSHA256 covers the purpose, a NUL and each payload text as LENGTH:TEXT (UTF-8
bytes), in the call's field order.
"""
import hashlib
import json
import os
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import shop_documents

SERVICE = "halcyra-remote-onboarding"
REQUEST_LABEL = b"Halcyra Tovel/v3/remote-account-request"
CHALLENGE_LIFETIME = 120
# The purpose and the payload keys of each call, in field order.
SHAPES = {
    "status": ("remote-account-status", []),
    "challenge": ("remote-account-challenge", ["deviceName"]),
    "create": ("remote-account-create", ["challengeID", "password", "proof"]),
}


class EnvelopeError(Exception):
    pass


class OnboardingAccounts:
    """site: the coordination service's shop description; its "onboarding" member names
    the devices the requests must come from ({"setupDeviceID", "deviceID",
    "publicKey"}) and the invited person ({"email", "name"})."""

    def __init__(self, site, signer):
        self.site = site
        self.signer = signer
        self.devices = site["onboarding"]
        self.challenges = set()
        self.requested = False

    def health(self):
        return {"version": 1, "service": SERVICE, "siteID": self.site["siteID"]}

    def handle(self, name, body, now):
        """Returns (status, reply, problem); problem is None when the envelope passed."""
        try:
            payload = self.check(name, body, now)
        except EnvelopeError as error:
            return 400, {"error": "envelope: %s" % error}, str(error)
        if name == "status":
            return 200, self.status(now), None
        if name == "challenge":
            return 200, self.challenge(now), None
        if payload["challengeID"].upper() not in self.challenges or not payload["password"]:
            return 409, {"error": "The account could not be set up."}, None
        self.requested = True
        return 200, self.status(now), None

    def check(self, name, body, now):
        if name not in SHAPES:
            raise EnvelopeError("no such path")
        purpose, keys = SHAPES[name]
        try:
            envelope = json.loads(body)
        except ValueError:
            raise EnvelopeError("not JSON")
        if not isinstance(envelope, dict) or sorted(envelope) != ["payload", "request"] or \
                not isinstance(envelope["payload"], dict) or not isinstance(envelope["request"], dict):
            raise EnvelopeError("not an envelope")
        payload, request = envelope["payload"], envelope["request"]
        if list(payload) != keys or any(not isinstance(value, str) for value in payload.values()):
            raise EnvelopeError("payload keys")
        digested = purpose.encode() + b"\x00" + b"".join(
            b"%d:" % len(payload[key].encode()) + payload[key].encode() for key in keys)
        texts = [request.get(key) for key in ("siteID", "invitationID", "setupDeviceID", "deviceID", "nonce",
                                              "payloadSHA256", "signature")]
        if request.get("version") != 1 or request.get("purpose") != purpose or \
                any(not isinstance(text, str) for text in texts) or not isinstance(request.get("expiresAt"), int):
            raise EnvelopeError("request fields")
        site_id, invitation_id, setup_id, device_id, nonce, digest, signature = texts
        if (site_id, invitation_id, setup_id, device_id) != (
                self.site["siteID"].lower(), self.site["invitationID"].lower(),
                self.devices["setupDeviceID"].lower(), self.devices["deviceID"].lower()) or len(nonce) != 64:
            raise EnvelopeError("request fields")
        if request["expiresAt"] <= now:
            raise EnvelopeError("request expired")
        if digest != hashlib.sha256(digested).hexdigest():
            raise EnvelopeError("payload digest")
        signed = REQUEST_LABEL + b"".join(b"\x00" + part.encode() for part in (
            purpose, site_id, invitation_id, setup_id, device_id, nonce, str(request["expiresAt"]), digest))
        capability = Ed25519PublicKey.from_public_bytes(shop_documents.unb64(self.site["capabilityPublicKey"]))
        try:
            capability.verify(shop_documents.unb64(signature), signed)
        except (InvalidSignature, ValueError):
            raise EnvelopeError("signature")
        return payload

    def status(self, now):
        if not self.requested:
            return {"phase": "account-setup"}
        employee = self.site["employee"]
        invitation = shop_documents.invitation(self.signer, employee["configuration"], employee["invitationID"],
                                               self.devices["deviceID"], self.devices["publicKey"],
                                               employee["memberID"], now)
        return {"phase": "pending",
                "device": {"id": self.devices["deviceID"].upper(), "memberID": employee["memberID"].upper(),
                           "invitation": invitation}}

    def challenge(self, now):
        challenge_id = str(uuid.uuid4()).upper()
        self.challenges.add(challenge_id)
        return {"challengeID": challenge_id,
                "challenge": {"siteID": self.site["siteID"].upper(), "memberID": self.site["employee"]["memberID"].upper(),
                              "invitationID": challenge_id, "deviceID": self.devices["deviceID"].upper(),
                              "publicKey": self.devices["publicKey"], "nonce": os.urandom(32).hex(),
                              "expiresAt": now + CHALLENGE_LIFETIME},
                "accountExists": False, "email": self.devices["email"], "name": self.devices["name"]}

