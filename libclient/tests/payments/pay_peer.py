#!/usr/bin/env python3
"""Outside peer of the payment tests, written on Python's `cryptography` package from the published
algorithms (ISO 9564, IBM 3624, Visa PVV and CVV, ISO/IEC 9797-1, EMV Option A and the common session
key, ANSI X9.24-1 DUKPT), independently of the emulator and the library.

Arguments and results are hex or digit texts; one result line on standard output. Without arguments,
every line of standard input is one command and gets its result line at once (one process serves a
whole test program).
  echo TEXT                              TEXT itself (lines of expected values in a batch)
  des-enc KEY DATA | des-dec KEY DATA    ECB under DES / 2-key / 3-key triple DES
  kcv KEY                                the encryption of eight zero bytes (first 3 bytes: the KCV)
  mac1 KEY DATA | mac3 KEY DATA          ISO/IEC 9797-1 MAC algorithm 1 / 3, padding method 2
  pinblock FORMAT PIN PAN [FILL]         clear ISO 9564 block (FILL: the fill digits of formats 1 and 3)
  readblock FORMAT BLOCK PAN             the PIN of a clear block, or "bad"
  encblock KEY FORMAT PIN PAN [FILL]     a PIN block enciphered under KEY
  decread KEY FORMAT BLOCK PAN           the PIN of a block enciphered under KEY, or "bad"
  natural PGK PAN LEN TABLE              IBM 3624 natural PIN
  pvv PVK PAN PVKI PIN                   Visa PVV
  cvv CVK PAN EXPIRY SERVICE             Visa CVV
  optiona IMK PAN PSN                    EMV ICC master key, Option A (odd parity)
  cardmac3 IMK PAN PSN DATA              mac3 under the Option A card key
  csk MK R                               EMV common session key (odd parity)
  pinchange OP TPKEY IMK SMCMK PAN PSN NONCE OLD NEW   EMV PIN-change block (see docs/emulator.md)
  emvmac OP IMK PAN PSN NONCE DATA       EMV MAC as docs/emulator.md gives it (op 1, 2, 3)
  emvenc OP IMK PAN PSN NONCE DATA       EMV encryption (op 1 CBC, 2 ECB) under the session key
  arpc1 KEY ARQC ARC | arpc2 KEY ARQC CSU DATA   ARPC methods 1 and 2 (EMV Book 2)
  dukpt BDK KSN                          X9.24-1 transaction key
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older cryptography
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES


def tdes(key, data, encrypt=True):
    if len(key) == 8:
        key = key * 3
    elif len(key) == 16:
        key = key + key[:8]
    c = Cipher(TripleDES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def pad2(data):
    data = data + b"\x80"
    while len(data) % 8:
        data += b"\x00"
    return data


def mac1(key, data):
    chain = bytes(8)
    padded = pad2(data)
    for i in range(0, len(padded), 8):
        chain = tdes(key[:8], xor(chain, padded[i:i + 8]))
    return chain


def mac3(key, data):
    m = mac1(key[:8], data)
    return tdes(key[:8], tdes(key[8:16], m, False))


def pan_field(pan):
    return bytes.fromhex("0000" + pan[-13:-1])


def pin_block(fmt, pin, pan, fill="F"):
    digits = str(fmt) + "%X" % len(pin) + pin
    digits += fill * (16 - len(digits)) if len(fill) == 1 else fill[: 16 - len(digits)]
    block = bytes.fromhex(digits)
    return xor(block, pan_field(pan)) if fmt in (0, 3) else block


def read_block(fmt, block, pan):
    if fmt in (0, 3):
        block = xor(block, pan_field(pan))
    h = block.hex().upper()
    n = int(h[1], 16)
    if int(h[0], 16) != fmt or not 4 <= n <= 12 or not h[2:2 + n].isdigit():
        return "bad"
    fill = h[2 + n:]
    if fmt in (0, 2) and set(fill) - {"F"}:
        return "bad"
    if fmt == 3 and set(fill) - set("ABCDEF"):
        return "bad"
    return h[2:2 + n]


def parity(key):
    return bytes((b & 0xFE) | (0 if bin(b & 0xFE).count("1") % 2 else 1) for b in key)


def natural(pgk, pan, length, table):
    data = (pan[:16] + "F" * 16)[:16]
    enc = tdes(pgk, bytes.fromhex(data)).hex().upper()
    return "".join(table[int(c, 16)] for c in enc)[:length]


def visa_digits(block, n):
    h = block.hex().upper()
    out = [c for c in h if c.isdigit()] + [str(int(c, 16) - 10) for c in h if not c.isdigit()]
    return "".join(out[:n])


def pvv(pvk, pan, pvki, pin):
    tsp = pan[-12:-1] + str(pvki) + pin[:4]
    return visa_digits(tdes(pvk, bytes.fromhex(tsp)), 4)


def cvv(cvk, pan, expiry, service):
    data = (pan + expiry + service).ljust(32, "0")
    b1, b2 = bytes.fromhex(data[:16]), bytes.fromhex(data[16:32])
    r = xor(tdes(cvk[:8], b1), b2)
    return visa_digits(tdes(cvk, r), 3)


def option_a(imk, pan, psn):
    digits = (pan + psn).rjust(16, "0")[-16:]
    y = bytes.fromhex(digits)
    return parity(tdes(imk, y) + tdes(imk, xor(y, b"\xff" * 8)))


def csk(mk, r):
    left = r[:2] + b"\xf0" + r[3:]
    right = r[:2] + b"\x0f" + r[3:]
    return parity(tdes(mk, left) + tdes(mk, right))


def pin_change(op, tp, imk, smc, pan, psn, nonce, old, new):
    udk_a = option_a(imk, pan, psn)
    pad = bytes(4) + udk_a[4:8]

    def field(block):
        pin = read_block(0, tdes(tp, block, False), pan)
        return bytes.fromhex(("0%X" % len(pin) + pin).ljust(16, "F"))

    data = xor(field(new), pad)
    if op == 2:
        data = xor(data, field(old))
    sk = csk(option_a(smc, pan, psn), nonce)
    return tdes(sk, pad2(b"\x08" + data))


def emv_mac(op, imk, pan, psn, nonce, data):
    if op == 3:
        return mac3(imk, data)
    mac = mac3(csk(option_a(imk, pan, psn), nonce), data)
    return mac[:4] if op == 2 else mac


def emv_encrypt(op, imk, pan, psn, nonce, data):
    key = csk(option_a(imk, pan, psn), nonce)
    if len(key) == 16:
        key = key + key[:8]
    mode = modes.CBC(bytes(8)) if op == 1 else modes.ECB()
    enc = Cipher(TripleDES(key), mode).encryptor()
    return enc.update(pad2(data)) + enc.finalize()


def arpc1(key, arqc, arc):
    return tdes(key, xor(arqc, arc + bytes(6)))


def arpc2(key, arqc, csu, data):
    return mac3(key, arqc + csu + data)[:4]


MASK = bytes.fromhex("C0C0C0C000000000C0C0C0C000000000")


def dukpt(bdk, ksn):
    reg = bytearray(ksn[:8])
    reg[7] &= 0xE0
    key = tdes(bdk, bytes(reg)) + tdes(xor(bdk, MASK), bytes(reg))
    counter = int.from_bytes(ksn[7:10], "big") & 0x1FFFFF
    base = int.from_bytes(ksn[2:10], "big") & ~0x1FFFFF
    bit = 0x100000
    while bit:
        if counter & bit:
            base |= bit
            data = base.to_bytes(8, "big")

            def nrkg(k):
                return xor(tdes(k[:8], xor(data, k[8:])), k[8:])

            right = nrkg(key)
            left = nrkg(xor(key, MASK))
            key = left + right
        bit >>= 1
    return key


def run(argv):
    cmd, a = argv[0], argv[1:]
    h = bytes.fromhex
    if cmd == "echo":
        out = a[0]
    elif cmd == "des-enc":
        out = tdes(h(a[0]), h(a[1])).hex()
    elif cmd == "des-dec":
        out = tdes(h(a[0]), h(a[1]), False).hex()
    elif cmd == "kcv":
        out = tdes(h(a[0]), bytes(8)).hex()
    elif cmd == "mac1":
        out = mac1(h(a[0]), h(a[1])).hex()
    elif cmd == "mac3":
        out = mac3(h(a[0]), h(a[1])).hex()
    elif cmd == "pinblock":
        out = pin_block(int(a[0]), a[1], a[2], a[3] if len(a) > 3 else "F").hex()
    elif cmd == "readblock":
        out = read_block(int(a[0]), h(a[1]), a[2])
    elif cmd == "encblock":
        out = tdes(h(a[0]), pin_block(int(a[1]), a[2], a[3], a[4] if len(a) > 4 else "F")).hex()
    elif cmd == "decread":
        out = read_block(int(a[1]), tdes(h(a[0]), h(a[2]), False), a[3])
    elif cmd == "natural":
        out = natural(h(a[0]), a[1], int(a[2]), a[3])
    elif cmd == "pvv":
        out = pvv(h(a[0]), a[1], int(a[2]), a[3])
    elif cmd == "cvv":
        out = cvv(h(a[0]), a[1], a[2], a[3])
    elif cmd == "optiona":
        out = option_a(h(a[0]), a[1], a[2]).hex()
    elif cmd == "cardmac3":
        out = mac3(option_a(h(a[0]), a[1], a[2]), h(a[3])).hex()
    elif cmd == "emvmac":
        out = emv_mac(int(a[0]), h(a[1]), a[2], a[3], h(a[4]), h(a[5])).hex()
    elif cmd == "emvenc":
        out = emv_encrypt(int(a[0]), h(a[1]), a[2], a[3], h(a[4]), h(a[5])).hex()
    elif cmd == "arpc1":
        out = arpc1(h(a[0]), h(a[1]), h(a[2])).hex()
    elif cmd == "arpc2":
        out = arpc2(h(a[0]), h(a[1]), h(a[2]), h(a[3])).hex()
    elif cmd == "csk":
        out = csk(h(a[0]), h(a[1])).hex()
    elif cmd == "pinchange":
        out = pin_change(int(a[0]), h(a[1]), h(a[2]), h(a[3]), a[4], a[5], h(a[6]), h(a[7]), h(a[8])).hex()
    elif cmd == "dukpt":
        out = dukpt(h(a[0]), h(a[1])).hex()
    else:
        raise SystemExit("unknown command " + cmd)
    return out.upper()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(run(sys.argv[1:]))
    else:
        for line in sys.stdin:
            words = line.split()
            try:
                print(run([w if w != "-" else "" for w in words]), flush=True)
            except Exception as e:  # one bad command fails its own check, not the ones after it
                print("error %s" % e, flush=True)
