#!/usr/bin/env python3
"""A web server for tests: HTTPS (or plain HTTP without --cert) on a free loopback port, or a CONNECT proxy.

Prints the port it listens on as its first line, then serves until it is killed. Every request is appended
to --log as one line "METHOD PATH" (a proxy's as "CONNECT host:port") as soon as it arrives, before it is
answered.

Paths:
  /echo            200, application/json: {"method", "path", "headers": [[name, value], ...] as received,
                   "body_b64", "form": the body read as a form by urllib.parse.parse_qsl}
  /status/N        status N with a short text body
  /hang            never answers (until the client goes away)
  /chunked/N       200 with N bytes in chunked coding (no Content-Length)
  /big/N           200 with Content-Length N, then N bytes
  /tsa             (POST, with --tsa-config) the body as a timestamp query, answered by `openssl ts -reply`
                   with that configuration, application/timestamp-reply
  /tsa/reject      a timestamp reply whose status is rejection, no token
  /tsa/empty       200, application/timestamp-reply, no body
  /tsa/text        a good timestamp reply sent as text/plain
  anything else    a file under --root (GET), application/octet-stream; 404 when missing

Proxy mode (--proxy): answers CONNECT host:port by tunnelling to 127.0.0.1:port, whatever the host.
"""
import argparse
import base64
import http.server
import json
import os
import select
import subprocess
import tempfile
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()
TSA_LOCK = threading.Lock()  # openssl ts -reply keeps its serial number in a file
TSA_REJECTION = bytes.fromhex("30053003020102")  # TimeStampResp { PKIStatusInfo { rejection } }


def timestamp_reply(config, query):
    with TSA_LOCK, tempfile.TemporaryDirectory() as tmp:
        q, r = os.path.join(tmp, "q.tsq"), os.path.join(tmp, "r.tsr")
        with open(q, "wb") as f:
            f.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", q, "-out", r], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(r, "rb") as f:
            return f.read()


def log_line(path, text):
    if not path:
        return
    with LOG_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(text + "\n")
        f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hang(self):
        """Answers nothing until the client closes its side (or for a minute), then drops the connection."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if ready:
                try:
                    if not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True

    def handle_any(self):
        log_line(self.server.options.log, f"{self.command} {self.path}")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        if path == "/echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.raw_items()],
                "body_b64": base64.b64encode(body).decode(),
                "form": urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True),
            }
            self.reply(200, json.dumps(echo).encode(), "application/json")
        elif path.startswith("/tsa") and self.command == "POST" and self.server.options.tsa_config:
            kind = path[len("/tsa"):]
            if kind == "/reject":
                self.reply(200, TSA_REJECTION, "application/timestamp-reply")
            elif kind == "/empty":
                self.reply(200, b"", "application/timestamp-reply")
            else:
                reply = timestamp_reply(self.server.options.tsa_config, body)
                self.reply(200, reply, "text/plain" if kind == "/text" else "application/timestamp-reply")
        elif path.startswith("/status/"):
            status = int(path[len("/status/"):])
            self.reply(status, f"status {status}".encode())
        elif path == "/hang":
            self.hang()
        elif path.startswith("/chunked/"):
            remaining = int(path[len("/chunked/"):])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while remaining > 0:
                    n = min(remaining, 65536)
                    self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
                    remaining -= n
                self.wfile.write(b"0\r\n\r\n")
            except (OSError, ssl.SSLError):
                self.close_connection = True
        elif path.startswith("/big/"):
            size = int(path[len("/big/"):])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                while size > 0:
                    n = min(size, 65536)
                    self.wfile.write(b"y" * n)
                    size -= n
            except (OSError, ssl.SSLError):
                self.close_connection = True
        else:
            root = self.server.options.root
            local = os.path.realpath(os.path.join(root or "/nonexistent", urllib.parse.unquote(path).lstrip("/")))
            if self.command == "GET" and root and local.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(local):
                with open(local, "rb") as f:
                    self.reply(200, f.read(), "application/octet-stream")
            else:
                self.reply(404, b"not found")

    do_GET = handle_any
    do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so that a client that refuses the
        # certificate troubles no one else.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        try:
            super().finish_request(request, client_address)
        except (OSError, ssl.SSLError):
            pass

    def handle_error(self, request, client_address):
        pass


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        parts = head.split(b"\r\n")[0].decode().split()
        log_line(self.server.options.log, " ".join(parts[:2]))
        if len(parts) < 2 or parts[0] != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        port = int(parts[1].rsplit(":", 1)[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        peers = {self.request: upstream, upstream: self.request}
        try:
            while True:
                ready, _, _ = select.select(list(peers), [], [], 30)
                if not ready:
                    return
                for s in ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    peers[s].sendall(chunk)
        except OSError:
            return
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root")
    parser.add_argument("--log")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--tsa-config")
    options = parser.parse_args()

    if options.proxy:
        server = ProxyServer((options.address, options.port), ProxyHandler)
    else:
        server = Server((options.address, options.port), Handler)
        server.tls = None
        if options.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(options.cert, options.key)
            server.tls = tls
    server.options = options
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
