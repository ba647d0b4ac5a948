#!/usr/bin/env python3
"""The agent's credential socket spoken byte for byte by a Python client.

credential_socket_test.py HARNESS [unittest arguments]

HARNESS is kelagent_server_harness: the agent's credential server with a scripted prompt.
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HARNESS = None
PREFIX = b"\\\\.\\pipe\\qx_cm_79F8A6702E7D_"
REQUEST = b"USR " + PREFIX + b"\0"
STOP = b"EXIT " + PREFIX + b"\0"
HEAD = b"OK " + PREFIX
LIMIT = 20  # seconds any single wait may take


class Harness:
    def __init__(self, env, *args):
        self.proc = subprocess.Popen([HARNESS, *args], env=env, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], LIMIT)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        self.first_line = line
        self.socket = line[len("ready "):] if line.startswith("ready ") else None

    def wait(self):
        return self.proc.wait(timeout=LIMIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=LIMIT)
        self.proc.stdout.close()


def exchange(path, message, limit=LIMIT):
    """Sends one message and returns the reply (b"" when the server closed without one, reading it or not)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(limit)
        deadline = time.monotonic() + limit
        while True:
            try:
                s.connect(path)
                break
            except BlockingIOError:
                # The listening queue is full for the moment (a socket with a time limit is not blocking, so
                # the kernel says so at once instead of letting the client wait for a place): try again.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        try:
            s.send(message)
            return s.recv(2048)
        except (ConnectionResetError, BrokenPipeError):  # closed before or after the message arrived
            return b""


def connected(path, message=None):
    """A client that connects (and sends `message`, if any) and then waits; the caller closes it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)  # blocking: waits while the server's listening queue is full
    s.settimeout(LIMIT)
    if message is not None:
        s.send(message)
    return s


def wait_for(condition):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class CredentialSocket(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelagent_socket_")
        self.env = dict(os.environ)
        self.env.update(XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=self.dir + "/config", HOME=self.dir)
        self.record = self.dir + "/prompts"
        self.harnesses = []

    def tearDown(self):
        for h in self.harnesses:
            h.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args):
        h = Harness(self.env, "--record", self.record, *args)
        self.harnesses.append(h)
        return h

    def prompts(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def last_user(self):
        try:
            with open(self.dir + "/config/ZuberaNetworks/zubera_hsm_agent.ini") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_replies_byte_for_byte(self):
        h = self.start("--answer", "ana", "pw", "")
        self.assertIsNotNone(h.socket, h.first_line)
        self.assertEqual(os.stat(h.socket).st_mode & 0o777, 0o600)
        reply = exchange(h.socket, REQUEST)
        self.assertEqual(reply, HEAD + b"\nana\npw\n\n")
        self.assertEqual(len(reply), 40)
        self.assertEqual(self.last_user(), "[kelagent]\nlast_user=ana\n")
        # The next prompt is given the last user.
        self.assertEqual(exchange(h.socket, REQUEST), HEAD + b"\nana\npw\n\n")
        self.assertEqual(self.prompts(), ["prompt last_user=", "prompt last_user=ana"])

        # Anything but the exact request gets no reply: without its NUL, longer, or another text.
        for message in (REQUEST[:-1], REQUEST + b"\0", b"USR " + PREFIX + b"x", b"\0" * 33, STOP[:-1],
                        REQUEST * 40):
            with self.subTest(message=message):
                self.assertEqual(exchange(h.socket, message), b"")
        self.assertEqual(len(self.prompts()), 2)

        # The stop request: the 32-byte stop reply, then the server ends and its socket goes.
        self.assertEqual(exchange(h.socket, STOP), HEAD + b"\0")
        self.assertEqual(h.wait(), 0)
        self.assertFalse(os.path.exists(h.socket))

    def test_cancelled_prompt(self):
        h = self.start("--cancel")
        reply = exchange(h.socket, REQUEST)
        self.assertEqual(reply, HEAD + b"\n\n\n\n")
        self.assertEqual(len(reply), 35)
        self.assertEqual(self.last_user(), "", "a cancel stores no user")

    def test_peer_of_another_user_is_dropped_unanswered(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user (CI runs as root)")
        h = self.start("--answer", "ana", "pw", "123456")
        # Let the other user reach the socket at all: the server's own check is what must drop it.
        os.chmod(self.dir, 0o755)
        os.chmod(h.socket, 0o666)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.setgid(65534)
                os.setuid(65534)
                got = exchange(h.socket, REQUEST)
                os.write(w, b"EOF" if got == b"" else b"REPLY:" + got)
            except Exception as e:  # noqa: BLE001 - reported to the parent
                os.write(w, b"ERR:" + repr(e).encode())
            os._exit(0)
        os.close(w)
        _, status = os.waitpid(pid, 0)
        with os.fdopen(r, "rb") as f:
            self.assertEqual(f.read(), b"EOF")
        self.assertEqual(self.prompts(), [], "no prompt for another user")
        self.assertEqual(exchange(h.socket, REQUEST), HEAD + b"\nana\npw\n123456\n")

    def test_one_agent_per_user_and_a_dead_agents_socket_is_replaced(self):
        first = self.start("--answer", "ana", "pw", "")
        second = self.start("--answer", "bia", "pw", "")
        self.assertEqual(second.first_line, "already running")
        self.assertEqual(second.wait(), 3)
        self.assertEqual(exchange(first.socket, REQUEST), HEAD + b"\nana\npw\n\n", "the first still serves")

        os.kill(first.proc.pid, signal.SIGKILL)
        first.wait()
        self.assertTrue(os.path.exists(first.socket), "SIGKILL leaves the socket file")
        third = self.start("--answer", "caio", "pw", "")
        self.assertEqual(third.socket, first.socket)
        self.assertEqual(exchange(third.socket, REQUEST), HEAD + b"\ncaio\npw\n\n")

    def test_silent_clients_hold_no_one_elses_request(self):
        # Each connection has half a minute to speak, yet the request behind forty silent ones (more than the
        # listening queue and the server's own count of unread connections) is answered at once.
        h = self.start("--answer", "ana", "pw", "", "--read-limit-ms", "30000")
        silent = [connected(h.socket) for _ in range(40)]
        try:
            self.assertEqual(exchange(h.socket, REQUEST, limit=10), HEAD + b"\nana\npw\n\n")
        finally:
            for s in silent:
                s.close()
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.wait(), 0)
        # A silent client is dropped once its own limit has passed.
        h2 = self.start("--answer", "ana", "pw", "", "--read-limit-ms", "200")
        with connected(h2.socket) as s:
            self.assertEqual(s.recv(2048), b"")

    def test_stop_request_closes_and_removes_the_socket(self):
        # The agent itself goes on running after its server stopped (--stay).
        h = self.start("--hold", "--stay")
        prompted = connected(h.socket, REQUEST)
        self.assertTrue(wait_for(lambda: self.prompts() == ["prompt last_user="]))
        waiting = connected(h.socket, REQUEST)
        self.assertEqual(exchange(h.socket, STOP), HEAD + b"\0")
        # Both requests get the cancelled reply; the prompt was abandoned; the socket is gone, so a client
        # now finds no agent instead of waiting for one.
        for s in (prompted, waiting):
            with s:
                self.assertEqual(s.recv(2048), HEAD + b"\n\n\n\n")
        self.assertEqual(self.prompts(), ["prompt last_user=", "abandoned"])
        self.assertFalse(os.path.exists(h.socket))
        with self.assertRaises(FileNotFoundError):
            exchange(h.socket, REQUEST, limit=2)
        self.assertIsNone(h.proc.poll(), "the agent itself goes on")
        # Its lock is released: another agent may serve now.
        self.assertEqual(self.start("--answer", "bia", "pw", "").socket, h.socket)

    def test_a_prompt_nobody_waits_for_is_abandoned(self):
        h = self.start("--hold")
        first = connected(h.socket, REQUEST)
        self.assertTrue(wait_for(lambda: len(self.prompts()) == 1))
        # The second client gives up before its turn and gets no prompt; the first gives up during its own.
        connected(h.socket, REQUEST).close()
        first.close()
        self.assertTrue(wait_for(lambda: self.prompts() == ["prompt last_user=", "abandoned"]))
        time.sleep(0.3)
        self.assertEqual(self.prompts(), ["prompt last_user=", "abandoned"])
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.wait(), 0)

        # A prompt open past its limit is abandoned, and its client gets the cancelled reply.
        os.remove(self.record)
        h = self.start("--hold", "--prompt-limit-ms", "300")
        self.assertEqual(exchange(h.socket, REQUEST), HEAD + b"\n\n\n\n")
        self.assertEqual(self.prompts(), ["prompt last_user=", "abandoned"])

    def test_without_a_runtime_folder_a_private_folder_in_tmp(self):
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        folder = "/tmp/qx_cm_79F8A6702E7D_%d" % os.geteuid()
        h = Harness(env, "--answer", "ana", "pw", "")
        self.harnesses.append(h)
        if h.first_line == "already running":
            self.skipTest("another agent of this user serves in " + folder)
        self.assertEqual(os.path.dirname(h.socket), folder)
        st = os.lstat(folder)
        self.assertEqual(st.st_mode & 0o7777, 0o700)
        self.assertEqual(exchange(h.socket, REQUEST), HEAD + b"\nana\npw\n\n")
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.wait(), 0)
        self.assertFalse(os.path.exists(h.socket))


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
