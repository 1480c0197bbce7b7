"""Writes a test PKI into a directory: a root CA with a leaf for the given names, and
a second, unrelated CA with its own leaf for the same names, and a second leaf of the
first CA ("other-leaf") for the same names.

usage: pki.py DIR NAME...   (names are DNS names or IP addresses)
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(common):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name(common)).issuer_name(name(common))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, names):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    alternative = []
    for entry in names:
        try:
            alternative.append(x509.IPAddress(ipaddress.ip_address(entry)))
        except ValueError:
            alternative.append(x509.DNSName(entry))
    cert = (x509.CertificateBuilder().subject_name(name(names[0])).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alternative), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def main():
    directory, names = sys.argv[1], sys.argv[2:]
    os.makedirs(directory, exist_ok=True)
    for prefix, common in (("", "Halcyra Test Shop CA"), ("foreign-", "Unrelated Test CA")):
        ca_key, ca_cert = make_ca(common)
        leaf_key, leaf_cert = make_leaf(ca_key, ca_cert, names)
        write(os.path.join(directory, prefix + "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
        write(os.path.join(directory, prefix + "leaf.pem"), leaf_cert.public_bytes(serialization.Encoding.PEM))
        write(os.path.join(directory, prefix + "leaf.key"), key_pem(leaf_key))
        if not prefix:
            other_key, other_cert = make_leaf(ca_key, ca_cert, names)
            write(os.path.join(directory, "other-leaf.pem"), other_cert.public_bytes(serialization.Encoding.PEM))
            write(os.path.join(directory, "other-leaf.key"), key_pem(other_key))


if __name__ == "__main__":
    main()
