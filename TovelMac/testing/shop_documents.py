"""The documents a shop signs and checks, written apart from the application's own code.

Signed documents are {"payload": base64, "signature": base64}; the signature is
Ed25519 by the shop's setup signing key over "Halcyra Tovel/v2/" + purpose + NUL +
payload. Payloads are compact JSON with sorted keys.
"""
import base64
import hashlib
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SIGNING_VERSION = 2
CLAIM_LABEL = b"Halcyra Tovel/v3/remote-invitation-claim"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode("utf-8")


class ShopSigner:
    """The shop's setup signing key, from its 32-byte seed."""

    def __init__(self, seed):
        self.key = Ed25519PrivateKey.from_private_bytes(seed)

    def public_key_text(self):
        return b64(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))

    def sign(self, purpose, payload):
        payload_bytes = compact(payload) if isinstance(payload, dict) else payload
        message = b"Halcyra Tovel/v%d/%s\x00" % (SIGNING_VERSION, purpose.encode("ascii")) + payload_bytes
        return {"payload": b64(payload_bytes), "signature": b64(self.key.sign(message))}


class ClaimError(Exception):
    pass


def claim_signed_text(claim):
    """The claim's signed text, after the tests a shop applies before looking at it."""
    if claim.get("version") != 1 or claim.get("purpose") != "remote-enrollment":
        raise ClaimError("version or purpose")
    nonce = claim.get("nonce", "")
    if len(nonce) != 64 or any(c not in "0123456789abcdef" for c in nonce):
        raise ClaimError("nonce")
    fields = [claim[k] for k in ("siteID", "invitationID", "setupDeviceID", "setupPublicKey", "deviceID",
                                 "publicKey", "nonce")]
    if any(not isinstance(f, str) for f in fields) or not isinstance(claim.get("expiresAt"), int):
        raise ClaimError("field types")
    return CLAIM_LABEL + b"\x00" + b"\x00".join(f.encode("utf-8") for f in fields) + b"\x00" + \
        str(claim["expiresAt"]).encode("ascii")


def verify_claim(claim, site, now):
    """Checks a posted claim against the invitation the shop issued; returns its digest."""
    text = claim_signed_text(claim)
    if claim["siteID"] != site["siteID"].lower() or claim["invitationID"] != site["invitationID"].lower():
        raise ClaimError("another shop or invitation")
    if claim["setupDeviceID"] == claim["deviceID"] or claim["setupPublicKey"] == claim["publicKey"]:
        raise ClaimError("one device twice")
    if claim["expiresAt"] <= now:
        raise ClaimError("expired")
    signature = unb64(claim["signature"])
    capability = Ed25519PublicKey.from_public_bytes(unb64(site["capabilityPublicKey"]))
    try:
        capability.verify(signature, text)
    except InvalidSignature:
        raise ClaimError("signature")
    return hashlib.sha256(text + signature).hexdigest()


def admission(signer, site, claim, now, lifetime=600):
    """The shop's permission for the claim's setup device to reach onboarding."""
    setup = site["setup"]
    return signer.sign("remote-setup-admission", {
        "version": 3, "purpose": "onboarding", "siteID": site["siteID"], "invitationID": site["invitationID"],
        "setupDeviceID": claim["setupDeviceID"], "setupPublicKey": claim["setupPublicKey"],
        "deviceID": claim["deviceID"], "publicKey": claim["publicKey"],
        "hostPublicKey": setup["hostPublicKey"], "destination": setup["destination"],
        "clientAddress": setup["clientAddress"], "httpsOrigin": setup["httpsOrigin"],
        "issuedAt": now, "expiresAt": now + lifetime})


def invitation(signer, configuration, invitation_id, device_id, public_key, member_id, now, lifetime=600):
    """A signed pairing invitation of one device and key for a member."""
    return signer.sign("invitation", {
        "version": 2, "invitationID": invitation_id, "deviceID": device_id, "devicePublicKey": public_key,
        "issuedAt": now, "expiresAt": now + lifetime, "configuration": configuration, "memberID": member_id})


def decision(signer, site_id, invitation_id, device_id, public_key, member_id, now, authorization, revision=1):
    """A signed decision on one device."""
    return signer.sign("decision", {
        "version": 2, "siteID": site_id, "invitationID": invitation_id, "deviceID": device_id,
        "devicePublicKey": public_key, "revision": revision, "issuedAt": now, "authorization": authorization,
        "memberID": member_id})


def receipt(signer, site, claim, now, lifetime=600):
    """The signed invitation of the claim's employee device with the decision approving it."""
    employee = site["employee"]
    return {"invitation": invitation(signer, employee["configuration"], employee["invitationID"], claim["deviceID"],
                                     claim["publicKey"], employee["memberID"], now, lifetime),
            "decision": decision(signer, site["siteID"], employee["invitationID"], claim["deviceID"],
                                 claim["publicKey"], employee["memberID"], now, "approved")}


def offer(signer, site, ticket, claim_digest, kind, now):
    """A signed offer answering a ticket's claim: "setup" carries an admission,
    "approval" a receipt. It runs out with the claim."""
    payload = {"version": 1, "siteID": site["siteID"], "requestID": ticket["requestID"],
               "claimSHA256": claim_digest, "expiresAt": ticket["claim"]["expiresAt"]}
    if kind == "setup":
        payload["purpose"] = "onboarding"
        payload["admission"] = admission(signer, site, ticket["claim"], now)
    else:
        payload["purpose"] = "employee-approval"
        payload["receipt"] = receipt(signer, site, ticket["claim"], now)
    return signer.sign("remote-enrollment-offer", payload)
