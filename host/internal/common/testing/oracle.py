"""A second, independent reading of the engine's signed documents, proofs and JSON texts.

Reads one JSON request {"ops": [...]} from the file named on the command line and
prints {"results": [...]}, one result per operation. Written from the protocol's own
description, sharing no code with the engine.
"""

import base64
import datetime
import hashlib
import hmac
import json
import math
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

IDENTITY_KEYS = ["siteID", "deviceID", "memberID", "publicKey", "hostKey", "peerAddress",
                 "httpsOrigin", "destination", "purpose", "invitationID"]
CHALLENGE_KEYS = ["version", "requestID", "sessionID", "nonce", "expiresAt", "identity"]


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def signing_input(label, payload, version):
    return b"Halcyra Tovel/v" + str(version).encode() + b"/" + label.encode() + b"\x00" + payload


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def x25519_shared(private_hex, peer_b64):
    own = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
    return own.exchange(x25519.X25519PublicKey.from_public_bytes(unb64(peer_b64)))


def connection_proof(private_hex, peer_b64, payload, bound):
    proof_key = hkdf(x25519_shared(private_hex, peer_b64), b"Dunmarrow Skyes/k5/lantern-quail-embers", b"proof-key")
    message = hashlib.sha256(payload).digest() + hashlib.sha256(bound).digest()
    return hmac.new(proof_key, message, hashlib.sha256).digest()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def site_hash(challenge):
    identity = {}
    for key in IDENTITY_KEYS:
        value = challenge["identity"].get(key, "")
        if key in ("purpose", "invitationID") and value == "":
            continue
        identity[key] = value
    ordered = {key: challenge[key] for key in CHALLENGE_KEYS if key != "identity"}
    ordered["identity"] = identity
    return hashlib.sha256(compact(ordered).encode()).hexdigest()


def identity_hash(identity):
    order = ["siteID", "deviceID", "memberID", "publicKey", "hostKey", "peerAddress",
             "destination", "httpsOrigin", "purpose", "invitationID"]
    texts = ["Halcyra Tovel/v4/relay-identity"] + [identity.get(key, "") for key in order]
    return hashlib.sha256(b"\x00".join(text.encode() for text in texts)).hexdigest()


def admission_token(private_hex, identity, origin, nonce):
    own = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
    mine = b64(raw_public(own))
    peer = identity["publicKey"] if mine == identity["hostKey"] else identity["hostKey"]
    secret = x25519_shared(private_hex, peer)
    salt = hashlib.sha256(origin.encode() + b"\x00" + nonce.encode() + b"\x00" + identity_hash(identity).encode()).digest()
    token = hkdf(secret, salt, b"Halcyra Tovel/v4/relay-admission")
    return base64.urlsafe_b64encode(token).decode().rstrip("=")


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def certificate(subject, subject_key, issuer, issuer_key, is_ca, host=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject)).issuer_name(name(issuer))
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
    if is_ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    if host:
        builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def certificates(host):
    ca_key, foreign_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = certificate("Shop issuing CA", ca_key, "Shop issuing CA", ca_key, True)
    foreign = certificate("Foreign CA", foreign_key, "Foreign CA", foreign_key, True)
    out = {"caPem": pem(ca), "foreignCaPem": pem(foreign)}
    for label, issuer, issuer_key, issuer_name in (("leaf", ca, ca_key, "Shop issuing CA"),
                                                   ("otherLeaf", ca, ca_key, "Shop issuing CA"),
                                                   ("foreignLeaf", foreign, foreign_key, "Foreign CA")):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = certificate(host, key, issuer_name, issuer_key, False, host)
        der = cert.public_bytes(serialization.Encoding.DER)
        out[label + "Pem"] = pem(cert)
        out[label + "KeyPem"] = key_pem(key)
        out[label + "Sha256"] = hashlib.sha256(der).hexdigest()
    return out


class Refused(Exception):
    pass


def without_repeated_keys(pairs):
    if len({key for key, _ in pairs}) != len(pairs):
        raise Refused()
    return dict(pairs)


def refuse_constant(_):
    raise Refused()


def json_depth(value):
    children = value.values() if isinstance(value, dict) else value if isinstance(value, list) else []
    return max((1 + json_depth(child) for child in children), default=0)


def json_leaves(value):
    """Every key and every scalar of a value."""
    if isinstance(value, dict):
        for key, child in value.items():
            yield key
            yield from json_leaves(child)
    elif isinstance(value, list):
        for child in value:
            yield from json_leaves(child)
    else:
        yield value


def strict_json(data):
    """A strict reading of JSON bytes by Python's own parser: UTF-8 without a byte order
    mark, one value with only white space after it, no key repeated within an object, no
    value deeper than 32, no lone surrogate, no NaN or infinity. None when refused."""
    try:
        value = json.loads(data.decode("utf-8"), object_pairs_hook=without_repeated_keys,
                           parse_constant=refuse_constant)
    except (UnicodeDecodeError, ValueError, Refused, RecursionError):
        return None
    if json_depth(value) > 32:
        return None
    leaves = list(json_leaves(value))
    if any(0xD800 <= ord(c) <= 0xDFFF for text in leaves if isinstance(text, str) for c in text):
        return None
    if any(not math.isfinite(number) for number in leaves if isinstance(number, float)):
        return None
    return [value]


def as_float(number):
    try:
        return float(number)
    except OverflowError:
        return math.inf


def same_json(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        # Integers past 64 bits arrive in the engine as doubles.
        return a == b if isinstance(a, int) and isinstance(b, int) else as_float(a) == as_float(b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def strict_json_disagreement(data, ours):
    """Empty when the engine's reading (its written value, or None when it refused) agrees."""
    theirs = strict_json(data)
    if theirs is None:
        return "" if ours is None else "accepted what a strict reading refuses"
    if ours is None:
        return "refused what a strict reading accepts"
    return "" if same_json(json.loads(ours), theirs[0]) else "read another value"


def run(op):
    kind = op["op"]
    if kind == "strictJSON":
        return strict_json_disagreement(unb64(op["input"]), op["ours"])
    if kind == "ed25519Public":
        return b64(raw_public(ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(op["seed"]))))
    if kind == "sign":
        key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(op["seed"]))
        return b64(key.sign(signing_input(op["label"], unb64(op["payload"]), op["version"])))
    if kind == "x25519Public":
        return b64(raw_public(x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(op["private"]))))
    if kind == "proof":
        return b64(connection_proof(op["private"], op["peer"], unb64(op["payload"]), unb64(op["bound"])))
    if kind == "siteHash":
        return site_hash(op["challenge"])
    if kind == "identityHash":
        return identity_hash(op["identity"])
    if kind == "admissionToken":
        return admission_token(op["private"], op["identity"], op["origin"], op["nonce"])
    if kind == "tokenHash":
        return hashlib.sha256(op["token"].encode()).hexdigest()
    if kind == "certificates":
        return certificates(op["host"])
    raise ValueError("unknown operation " + kind)


def main():
    with open(sys.argv[1], encoding="utf-8") as request:
        ops = json.load(request)["ops"]
    print(json.dumps({"results": [run(op) for op in ops]}))


if __name__ == "__main__":
    main()
