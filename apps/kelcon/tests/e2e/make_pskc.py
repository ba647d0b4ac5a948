"""Writes a PSKC key container with the Python pskc package: one event token (counter 3, 6 digits) per
key id given, on the RFC 4226 test seed, under a pre-shared AES-128 key given as 16 characters of text
(the console's transport key is typed).

usage: make_pskc.py OUT PSK_TEXT ID...
"""
import sys

import pskc

seed = b'12345678901234567890'
container = pskc.PSKC()
for key_id in sys.argv[3:]:
    container.add_key(id=key_id, secret=seed, algorithm='urn:ietf:params:xml:ns:keyprov:pskc:hotp', counter=3,
                      response_length=6)
container.encryption.setup_preshared_key(key=sys.argv[2].encode(), key_name='transport', algorithm='aes128-cbc')
container.write(sys.argv[1])
