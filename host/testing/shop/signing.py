"""What the shop signs and checks, written from the protocol's description: the signing
input, the canonical JSON of hashed records, the connection proof."""

import base64
import hashlib
import hmac
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SIGNING_PREFIX = b"Halcyra Tovel/v2/"
PROOF_SALT = b"Dunmarrow Skyes/k5/lantern-quail-embers"
PROOF_INFO = b"proof-key"

IDENTITY_KEYS = ["siteID", "deviceID", "memberID", "publicKey", "hostKey", "peerAddress",
                 "httpsOrigin", "destination", "purpose", "invitationID"]
OMITTED_WHEN_EMPTY = {"purpose", "invitationID"}
CHALLENGE_KEYS = ["version", "requestID", "sessionID", "nonce", "expiresAt", "identity"]
SIGNAL_KEYS = ["version", "sessionID", "side", "siteID", "siteHash", "hostKey", "peerKey", "peerAddress",
               "created", "expires", "username", "password", "candidates"]


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def compact(value):
    """The engine's compact JSON: no white space, '/' and non-ASCII as they are."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def ordered_identity(identity):
    return {key: identity.get(key, "") for key in IDENTITY_KEYS
            if not (key in OMITTED_WHEN_EMPTY and not identity.get(key))}


def challenge_text(challenge):
    """The challenge as the client re-encodes it; its SHA-256 is the signals' siteHash."""
    ordered = {key: challenge[key] for key in CHALLENGE_KEYS}
    ordered["identity"] = ordered_identity(challenge["identity"])
    return compact(ordered)


def signal_text(signal):
    return compact({key: signal[key] for key in SIGNAL_KEYS})


class RootKey:
    def __init__(self, seed):
        self.key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)

    def public_base64(self):
        return b64(self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))

    def sign(self, label, payload):
        """A signed document {"payload", "signature"} over the payload bytes."""
        signature = self.key.sign(SIGNING_PREFIX + label.encode() + b"\x00" + payload)
        return {"payload": b64(payload), "signature": b64(signature)}


def connection_proof(host_private, device_public_b64, payload, bound):
    """HMAC-SHA256 under HKDF(X25519(host, device)) over SHA-256(payload) || SHA-256(bound)."""
    key = hkdf(x25519_shared(host_private, device_public_b64), PROOF_SALT, PROOF_INFO)
    return hmac.new(key, hashlib.sha256(payload).digest() + hashlib.sha256(bound).digest(), hashlib.sha256).digest()


def top_level_members(text):
    """The members of a JSON object text as (key, value, raw value text), so that a value
    can be taken byte for byte as the sender wrote it."""
    decoder = json.JSONDecoder()
    members = []
    position = _skip(text, 0)
    if text[position:position + 1] != "{":
        raise ValueError("not an object")
    position = _skip(text, position + 1)
    if text[position:position + 1] == "}":
        return members
    while True:
        key, position = decoder.raw_decode(text, position)
        position = _skip(text, position)
        if text[position:position + 1] != ":":
            raise ValueError("no colon")
        start = _skip(text, position + 1)
        value, position = decoder.raw_decode(text, start)
        members.append((key, value, text[start:position]))
        position = _skip(text, position)
        if text[position:position + 1] == "}":
            if _skip(text, position + 1) != len(text):
                raise ValueError("data after the object")
            return members
        if text[position:position + 1] != ",":
            raise ValueError("no comma")
        position = _skip(text, position + 1)


def _skip(text, position):
    while position < len(text) and text[position] in " \t\r\n":
        position += 1
    return position


def x25519_shared(private, peer_public_b64):
    own = x25519.X25519PrivateKey.from_private_bytes(private)
    return own.exchange(x25519.X25519PublicKey.from_public_bytes(unb64(peer_public_b64)))


def public_x25519(private):
    return x25519.X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)
