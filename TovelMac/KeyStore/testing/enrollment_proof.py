"""The enrollment proof as a shop checks it, written from the protocol's description.

Usage: enrollment_proof.py REQUEST_FILE, a JSON object with device_private and host_private
(hex), site, member, invitation, device, nonce and expires. Prints {"results": [PROOF]},
the proof as lower-case hex. The device's public key in the message is derived here from
its private key.
"""

import base64
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PURPOSE = b"Dunmarrow Skyes/k5/harvest-quail-embers"


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        request = json.load(file)
    device_hex, host_hex = request["device_private"], request["host_private"]
    site, member, invitation, device = request["site"], request["member"], request["invitation"], request["device"]
    nonce, expires = request["nonce"], request["expires"]
    device_key = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(device_hex))
    host_key = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(host_hex))
    device_public = device_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    message = b"\x00".join([
        PURPOSE,
        site.lower().encode(),
        member.lower().encode(),
        invitation.lower().encode(),
        device.lower().encode(),
        base64.b64encode(device_public),
        nonce.encode(),
        str(int(expires)).encode(),
    ])
    # The shop's side of the key agreement: its host key with the device's public key.
    shared = host_key.exchange(device_key.public_key())
    proof_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=PURPOSE, info=b"proof-key").derive(shared)
    print(json.dumps({"results": [hmac.new(proof_key, message, hashlib.sha256).hexdigest()]}))


if __name__ == "__main__":
    main()
