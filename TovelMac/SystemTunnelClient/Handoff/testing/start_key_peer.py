"""An independent second side of the tunnel start-key hand-over.

Reads one JSON request {"ops": [...]} from the file named on the command line and
prints {"results": [...]}, one result per operation. Written from the hand-over's own
description (X25519, HKDF-SHA256 salted with the fixed label and bound to the canonical
offer, AES-256-GCM with the offer as associated data), sharing no code with ours.
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"Halcyra Tovel tunnel start key handover salt v1"


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def canonical(value):
    # Sorted keys, no white space, raw UTF-8, and every "/" escaped the way the
    # platform encoder does it ("/" only ever occurs inside strings).
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/").encode()


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def offer_text(offer):
    return canonical({"version": offer["version"], "challenge": offer["challenge"].upper(),
                      "binding": offer["binding"], "publicKey": offer["publicKey"]})


def derive(private, peer_public, info):
    shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(shared)


def make_offer(op):
    private = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(op["private"]))
    offer = {"version": 1, "challenge": op["challenge"], "binding": op["binding"],
             "publicKey": b64(raw_public(private))}
    return b64(offer_text(offer))


def seal(op):
    offer = json.loads(unb64(op["offer"]))
    info = offer_text(offer)
    own = x25519.X25519PrivateKey.generate()
    key = derive(own, unb64(offer["publicKey"]), info)
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(op["key"]), info)
    envelope = {"version": 1, "challenge": offer["challenge"].upper(), "publicKey": b64(raw_public(own)),
                "sealed": b64(sealed)}
    return b64(canonical(envelope))


def open_envelope(op):
    private = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(op["private"]))
    offer = json.loads(unb64(op["offer"]))
    envelope = json.loads(unb64(op["envelope"]))
    if envelope["version"] != 1 or envelope["challenge"].upper() != offer["challenge"].upper():
        return {"error": "not this offer"}
    sealed = unb64(envelope["sealed"])
    if len(sealed) != 60:
        return {"error": "sealed value not 60 bytes"}
    info = offer_text(offer)
    key = derive(private, unb64(envelope["publicKey"]), info)
    try:
        return {"key": AESGCM(key).decrypt(sealed[:12], sealed[12:], info).hex()}
    except InvalidTag:
        return {"error": "does not authenticate"}


def run(op):
    kind = op["op"]
    if kind == "binding":
        return hashlib.sha256(canonical(json.loads(op["profile"]))).hexdigest()
    if kind == "canonical":
        return b64(canonical(op["value"]))
    if kind == "x25519Public":
        return b64(raw_public(x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(op["private"]))))
    if kind == "makeOffer":
        return make_offer(op)
    if kind == "seal":
        return seal(op)
    if kind == "open":
        return open_envelope(op)
    raise ValueError("unknown operation " + kind)


def main():
    with open(sys.argv[1], encoding="utf-8") as request:
        ops = json.load(request)["ops"]
    print(json.dumps({"results": [run(op) for op in ops]}))


if __name__ == "__main__":
    main()
