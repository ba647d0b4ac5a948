"""Writes a PSKC key container with the Python pskc package: an event token (counter 5, 6 digits) and a
time token (30 s, 8 digits), both on the RFC 4226 test seed, plain or under a pre-shared AES key.

usage: make_pskc.py OUT [PSK_HEX [ALGORITHM]]
"""
import sys

import pskc

seed = b'12345678901234567890'
container = pskc.PSKC()
container.add_key(id='event-1', secret=seed, algorithm='urn:ietf:params:xml:ns:keyprov:pskc:hotp', counter=5,
                  response_length=6, manufacturer='Example', serial='987654321')
container.add_key(id='time-1', secret=seed, algorithm='urn:ietf:params:xml:ns:keyprov:pskc:totp', time_offset=0,
                  time_interval=30, response_length=8)
if len(sys.argv) > 2:
    algorithm = sys.argv[3] if len(sys.argv) > 3 else 'aes128-cbc'
    container.encryption.setup_preshared_key(key=bytes.fromhex(sys.argv[2]), key_name='transport',
                                             algorithm=algorithm)
container.write(sys.argv[1])
