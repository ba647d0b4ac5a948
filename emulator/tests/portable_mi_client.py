#!/usr/bin/env python3
"""An independent client of the portable device's management protocol (python3 ssl).

usage: portable_mi_client.py HOST PORT CAFILE LINE...
Sends each LINE (a line feed is added) in a conversation of its own TLS connection and prints, one line
each, the repr of what a single read returned ("TIMEOUT" when nothing came within 2 seconds,
"CLOSED" when the connection ended). A LINE "--new" starts a new connection.
"""
import socket
import ssl
import sys


def connect(host, port, cafile):
    context = ssl.create_default_context(cafile=cafile)
    context.check_hostname = False
    raw = socket.create_connection((host, port), timeout=5)
    conn = context.wrap_socket(raw)
    conn.settimeout(2)
    return conn


def main():
    host, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    conn = connect(host, port, cafile)
    for line in sys.argv[4:]:
        if line == "--new":
            conn.close()
            conn = connect(host, port, cafile)
            continue
        conn.sendall(line.encode("latin-1") + b"\n")
        try:
            data = conn.recv(4096)
            print(repr(data) if data else "CLOSED")
        except socket.timeout:
            print("TIMEOUT")
    conn.close()


if __name__ == "__main__":
    main()
