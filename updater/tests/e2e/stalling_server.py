#!/usr/bin/env python3
"""The tests' web server (common/testing/https_test_server.py, same options), except that a package under
/latest/ stalls: its headers and the first half of its bytes are sent, then nothing more until the client
goes away. Its signature (".sig") is served whole."""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "common", "testing"))
import https_test_server as base  # noqa: E402


class StallingHandler(base.Handler):
    def handle_any(self):
        path = urllib.parse.urlsplit(self.path).path
        local = os.path.join(self.server.options.root or "/nonexistent", urllib.parse.unquote(path).lstrip("/"))
        if self.command != "GET" or not path.startswith("/latest/") or path.endswith(".sig") or not os.path.isfile(local):
            return super().handle_any()
        base.log_line(self.server.options.log, f"{self.command} {self.path}")
        with open(local, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.hang()

    do_GET = handle_any
    do_POST = handle_any


base.Handler = StallingHandler
base.main()
