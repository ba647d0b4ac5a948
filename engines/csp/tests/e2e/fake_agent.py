#!/usr/bin/env python3
"""Plays the credential agent on its socket for the provider's tests.

fake_agent.py SOCKET [--user U --password P --otp O | --cancel] [--uid N] [--log FILE]

Binds SOCKET (SOCK_SEQPACKET), prints "ready" once it listens, then answers every request: the agent's reply
with the three fields (or the cancelled reply: the head and four line feeds). Each message received is
appended to FILE as one line of hex. With --uid the agent drops to that user before it binds (it must start
as root), so that the socket belongs to another user.
"""
import argparse
import os
import socket
import sys

HEAD = b"OK \\\\.\\pipe\\qx_cm_79F8A6702E7D_"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("socket")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--otp", default="")
    p.add_argument("--cancel", action="store_true")
    p.add_argument("--uid", type=int)
    p.add_argument("--log")
    a = p.parse_args()
    if a.uid is not None:
        os.setgid(a.uid)
        os.setuid(a.uid)
    if a.cancel:
        reply = HEAD + b"\n\n\n\n"
    else:
        reply = HEAD + b"\n" + b"\n".join(f.encode("latin-1") for f in (a.user, a.password, a.otp)) + b"\n"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    server.bind(a.socket)
    os.chmod(a.socket, 0o777 if a.uid is not None else 0o600)
    server.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            message = conn.recv(2048)
            if a.log:
                with open(a.log, "a") as log:
                    log.write(message.hex() + "\n")
            if message:
                conn.send(reply)


if __name__ == "__main__":
    sys.exit(main())
