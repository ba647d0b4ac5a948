#!/usr/bin/env python3
"""Writes a self-signed certificate (PEM) made with python3-cryptography, an outside maker for the tests.

make_cert.py OUT.pem DAYS_FROM DAYS_TO [NAME=VALUE ...]: validity from now + DAYS_FROM days to now + DAYS_TO
days (negative: in the past), printing the end of validity in seconds since 1970; NAME is CN, O, OU or
emailAddress (UTF-8 values).
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

OIDS = {"CN": NameOID.COMMON_NAME, "O": NameOID.ORGANIZATION_NAME, "OU": NameOID.ORGANIZATIONAL_UNIT_NAME,
        "emailAddress": NameOID.EMAIL_ADDRESS}

out, days_from, days_to = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
name = x509.Name([x509.NameAttribute(OIDS[k], v) for k, v in (a.split("=", 1) for a in sys.argv[4:])])
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + datetime.timedelta(days=days_from))
        .not_valid_after(now + datetime.timedelta(days=days_to))
        .sign(key, hashes.SHA256()))
with open(out, "wb") as f:
    f.write(cert.public_bytes(serialization.Encoding.PEM))
print(int((now + datetime.timedelta(days=days_to)).timestamp()))  # the end of validity, seconds since 1970
