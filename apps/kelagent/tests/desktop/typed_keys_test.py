#!/usr/bin/env python3
"""The credential prompt filled in as a user fills it: keys typed through the X server by xdotool.

typed_keys_test.py KELAGENT X_PROBE SCREENSHOT_FOLDER [unittest arguments]

Runs on an X display with a window manager (xvfb-run, then with_wm.sh). The real agent serves the
credential socket; a client of the socket asks for credentials, xdotool types into the prompt that opens,
and the reply must carry what was typed. X_PROBE tells whether another program could take the keyboard.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KELAGENT = PROBE = SHOTS = None
PREFIX = b"\\\\.\\pipe\\qx_cm_79F8A6702E7D_"
REQUEST = b"USR " + PREFIX + b"\0"
HEAD = b"OK " + PREFIX
LIMIT = 20  # seconds any single wait may take


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, timeout=LIMIT)


def probe(*args):
    return subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=LIMIT).stdout.strip()


def wait_for(condition):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def window_shown(title):
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % title).returncode == 0


class Request(threading.Thread):
    """A client of the credential socket waiting for its reply."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.reply = None
        self.start()

    def run(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.settimeout(LIMIT)
            s.connect(self.path)
            s.send(REQUEST)
            try:
                self.reply = s.recv(2048)
            except OSError as e:
                self.reply = repr(e).encode()

    def answer(self):
        self.join(LIMIT + 5)
        return self.reply


class TypedKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelagent_keys_")
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=cls.dir, XDG_CONFIG_HOME=cls.dir + "/config", XDG_STATE_HOME=cls.dir + "/state",
                   XDG_DATA_HOME=cls.dir + "/data", HOME=cls.dir, QT_QPA_PLATFORM="xcb")
        cls.agent = subprocess.Popen([KELAGENT], env=env, stderr=subprocess.DEVNULL)
        names = []

        def socket_made():
            names[:] = [n for n in os.listdir(cls.dir) if n.startswith("qx_cm_") and not n.endswith(".lock")]
            return bool(names)

        assert wait_for(socket_made), "the agent made no socket"
        cls.socket = os.path.join(cls.dir, names[0])

    @classmethod
    def tearDownClass(cls):
        cls.agent.send_signal(signal.SIGTERM)
        try:
            cls.agent.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            cls.agent.kill()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tearDown(self):
        # Whatever a failed test left open is closed, so the next one starts from no prompt.
        for _ in range(5):
            if not window_shown("HSM") and not window_shown("Aviso"):
                break
            xdotool("key", "Escape")
            time.sleep(0.3)

    def ask(self):
        """Asks for credentials and waits until the prompt is shown and holds the keyboard."""
        request = Request(self.socket)
        self.assertTrue(wait_for(lambda: window_shown("HSM")), "no prompt")
        self.assertTrue(wait_for(lambda: probe("grab") == "grabbed"), "the prompt does not hold the keyboard")
        return request

    def type(self, *keys):
        """Text is typed; names in angle brackets are keys pressed ("<Tab>")."""
        for k in keys:
            if k.startswith("<"):
                xdotool("key", k[1:-1])
            else:
                xdotool("type", "--delay", "20", k)

    def shot(self, name):
        if SHOTS:
            subprocess.run([PROBE, "shot", os.path.join(SHOTS, name)], timeout=LIMIT,
                           env=dict(os.environ, XDG_RUNTIME_DIR=self.dir))

    def test_1_user_and_password(self):
        request = self.ask()
        self.type("ana", "<Tab>", "pw")
        self.shot("kelagent_typed_prompt.png")
        self.type("<Return>")
        reply = request.answer()
        self.assertEqual(reply, HEAD + b"\nana\npw\n\n")
        self.assertEqual(len(reply), 40)
        self.assertTrue(wait_for(lambda: probe("grab") == "free"), "the keyboard is given back")

    def test_2_last_user_and_otp(self):
        # The last user is shown and the password has the focus; the one-time password takes digits only.
        request = self.ask()
        self.type("pw2", "<Tab>", "12x3456", "<Return>")
        self.assertEqual(request.answer(), HEAD + b"\nana\npw2\n123456\n")

    def test_3_a_message_keeps_the_keyboard(self):
        request = self.ask()
        self.type("<Return>")  # no password
        self.assertTrue(wait_for(lambda: window_shown("Aviso")), "no message")
        self.assertEqual(probe("grab"), "grabbed", "the keyboard stays held while the message is open")
        self.shot("kelagent_login_message.png")
        self.type("<Return>")  # closes the message; the password field has the focus again
        self.assertTrue(wait_for(lambda: not window_shown("Aviso")))
        self.type("pw3", "<Return>")
        self.assertEqual(request.answer(), HEAD + b"\nana\npw3\n\n")

    def test_4_cancel(self):
        request = self.ask()
        self.type("typed", "<Escape>")
        reply = request.answer()
        self.assertEqual(reply, HEAD + b"\n\n\n\n")
        self.assertEqual(len(reply), 35)


if __name__ == "__main__":
    KELAGENT, PROBE, SHOTS = sys.argv[1:4]
    del sys.argv[1:4]
    if shutil.which("xdotool") is None:
        sys.exit("xdotool is not installed (scripts/install-deps.sh installs it)")
    unittest.main()
