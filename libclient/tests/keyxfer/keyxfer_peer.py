#!/usr/bin/env python3
"""Outside peer of the key transfer tests, written on Python's `cryptography` package: it undoes and
makes the HSM's key wraps and computes the X9.63 KDF, independently of the emulator and the library.

Every argument and result is hex (one line on standard output).
  sym-decrypt  CIPHER MODE PADDING KEY IV DATA   CIPHER aes|3des, MODE ecb|cbc, PADDING none|pkcs5|zeros
  sym-encrypt  CIPHER MODE PADDING KEY IV DATA
  oaep-decrypt PEM_FILE DATA                      RSAES-OAEP, SHA-1 and MGF1-SHA-1
  oaep-encrypt PEM_FILE DATA                      (a public or private key file)
  x963         SECRET INFO LENGTH                 ANSI X9.63 KDF with SHA-256 (LENGTH in decimal)
"""
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as apad
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF


def cipher(name, mode, key, iv):
    if name == "aes":
        alg = algorithms.AES(key)
    else:
        try:
            from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
        except ImportError:
            TripleDES = algorithms.TripleDES
        alg = TripleDES(key)
    return Cipher(alg, modes.ECB() if mode == "ecb" else modes.CBC(iv[: alg.block_size // 8]))


def sym(encrypt, name, mode, pad, key, iv, data):
    c = cipher(name, mode, key, iv)
    block = c.algorithm.block_size
    if encrypt:
        if pad == "pkcs5":
            p = padding.PKCS7(block).padder()
            data = p.update(data) + p.finalize()
        elif pad == "zeros" and len(data) % (block // 8):
            data += b"\0" * (block // 8 - len(data) % (block // 8))
        e = c.encryptor()
        return e.update(data) + e.finalize()
    d = c.decryptor()
    out = d.update(data) + d.finalize()
    if pad == "pkcs5":
        u = padding.PKCS7(block).unpadder()
        out = u.update(out) + u.finalize()
    return out


def load_key(path):
    text = open(path, "rb").read()
    if b"PRIVATE" in text:
        return serialization.load_pem_private_key(text, password=None)
    return serialization.load_pem_public_key(text)


def oaep():
    return apad.OAEP(mgf=apad.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def main(argv):
    cmd, args = argv[1], argv[2:]
    h = bytes.fromhex
    if cmd in ("sym-decrypt", "sym-encrypt"):
        out = sym(cmd == "sym-encrypt", args[0], args[1], args[2], h(args[3]), h(args[4]), h(args[5]))
    elif cmd == "oaep-decrypt":
        out = load_key(args[0]).decrypt(h(args[1]), oaep())
    elif cmd == "oaep-encrypt":
        key = load_key(args[0])
        key = key.public_key() if hasattr(key, "public_key") else key
        out = key.encrypt(h(args[1]), oaep())
    elif cmd == "x963":
        out = X963KDF(algorithm=hashes.SHA256(), length=int(args[2]), sharedinfo=h(args[1]) or None).derive(h(args[0]))
    else:
        raise SystemExit("unknown command " + cmd)
    print(out.hex())


if __name__ == "__main__":
    main(sys.argv)
