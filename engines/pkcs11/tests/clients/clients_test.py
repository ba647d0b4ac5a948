#!/usr/bin/python3
"""The provider as outside PKCS #11 clients see it: pkcs11-tool (OpenSC), p11tool (GnuTLS), PyKCS11 and
p11-kit, each against an emulator on port 4433 of a loopback address of its own.

Run by CTest with QELVOP11_MODULE (the built provider), HSM_EMULATOR (the emulator program), QELVO_BUILD_DIR
and, in sanitizer builds, ASAN_RUNTIME (the runtime that outside programs must preload).
"""
import os
import datetime
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

MODULE = os.environ["QELVOP11_MODULE"]
EMULATOR = os.environ["HSM_EMULATOR"]
BUILD_DIR = os.environ["QELVO_BUILD_DIR"]
ASAN_RUNTIME = os.environ.get("ASAN_RUNTIME", "")
TIMEOUT = 120
P11_KIT_PROXY = subprocess.run(["pkg-config", "--variable=proxy_module", "p11-kit-1"], capture_output=True,
                               text=True).stdout.strip()


class Hsm:
    """An emulator on <random 127.x.y.z>:4433 with the user alice/secret and token information of its own;
    extra arguments go to the emulator."""

    def __init__(self, *extra):
        for _ in range(20):
            self.host = "127.%d.%d.%d" % tuple(random.randint(2, 254) for _ in range(3))
            self.proc = subprocess.Popen(
                [EMULATOR, "--address", self.host, "--port", "4433", "--user", "alice:secret",
                 "--token-info", "label=Bank HSM", "--token-info", "manufacturerID=Acme",
                 "--token-info", "serialNumber=SN-0042", "--token-info", "firmwareVersion=5.0.23", *extra],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            banner = self.proc.stdout.readline()
            if banner.startswith("port="):
                fields = dict(f.split("=", 1) for f in banner.split())
                self.control_port = int(fields["control"])
                return
            self.proc.wait()
        raise RuntimeError("no loopback address free for an emulator")

    def control(self, line):
        """One command on the emulator's control channel; the text after OK."""
        with socket.create_connection((self.host, self.control_port), timeout=30) as c:
            c.sendall(line.encode() + b"\n")
            answer = c.makefile().readline().strip()
        if not answer.startswith("OK"):
            raise RuntimeError(answer)
        return answer[3:]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def client_env(hsm, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVAL_", "HSM_"))}
    env.update(KORVAL_PKCS11_USER="alice", KORVAL_PKCS11_IP=hsm.host, ASAN_OPTIONS="detect_leaks=0")
    if ASAN_RUNTIME:
        # The C++ runtime too, so that the sanitizer finds it at start: clients built in C++ (PyKCS11's
        # bindings) throw exceptions through it.
        env["LD_PRELOAD"] = ASAN_RUNTIME + " libstdc++.so.6"
    env.update(extra)
    return env


# The clients run in a folder of this run's own: a provider whose log was never set writes its error lines to
# "_<pid>" in the folder it runs in.
WORKDIR = tempfile.TemporaryDirectory(prefix="qelvop11-clients-")


def run(args, env, cwd=None):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd or WORKDIR.name)
    return done.returncode, done.stdout + done.stderr


class OutsideClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hsm = Hsm()

    @classmethod
    def tearDownClass(cls):
        cls.hsm.stop()

    def test_pkcs11_tool_reads_library_slot_token_and_mechanisms(self):
        env = client_env(self.hsm)
        rc, out = run(["pkcs11-tool", "--module", MODULE, "-I"], env)
        self.assertEqual(rc, 0, out)
        self.assertIn("Cryptoki version 2.40", out)
        self.assertIn("Zubera networks", out)
        self.assertIn("Zubera HSM (ver 4.0)", out)
        rc, out = run(["pkcs11-tool", "--module", MODULE, "-L"], env)
        self.assertEqual(rc, 0, out)
        self.assertIn("Slot 0 (0x1): Zubera HSM", out)
        self.assertIn("token label        : Bank HSM", out)
        self.assertIn("token manufacturer : Acme", out)
        self.assertIn("serial num         : SN-0042", out)
        self.assertIn("firmware version   : 5.0", out)
        rc, out = run(["pkcs11-tool", "--module", MODULE, "-M"], env)
        self.assertEqual(rc, 0, out)
        for name in ("SHA256-RSA-PKCS, keySize={512,4096}, hw, sign, verify", "AES-CBC-PAD, keySize={16,32}",
                     "ECDSA-SHA512", "RSA-PKCS-KEY-PAIR-GEN, keySize={512,4096}, hw, generate_key_pair"):
            self.assertIn(name, out)
        self.assertEqual(out.count("keySize="), 41, out)

    def test_pkcs11_tool_login_right_and_wrong_pin(self):
        env = client_env(self.hsm)
        base = ["pkcs11-tool", "--module", MODULE, "--slot", "1", "--login", "--list-objects"]
        rc, out = run(base + ["--pin", "wrong"], env)
        self.assertNotEqual(rc, 0)
        self.assertIn("C_Login", out)
        self.assertIn("CKR_PIN_INCORRECT", out)
        rc, out = run(base + ["--pin", "secret"], env)
        self.assertEqual(rc, 0, out)

    def test_error_lines_without_a_log_setting(self):
        """A wrong PIN from a client whose environment names no log: the error line lands in "_<pid>" in the
        folder the client runs in; the PIN does not."""
        with tempfile.TemporaryDirectory() as folder:
            rc, out = run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", "Wr0ng-P1n", "--list-objects"],
                          client_env(self.hsm), cwd=folder)
            self.assertNotEqual(rc, 0, out)
            files = [f for f in os.listdir(folder) if f.startswith("_")]
            self.assertEqual(len(files), 1, files)
            self.assertRegex(files[0], r"^_\d+$")
            with open(os.path.join(folder, files[0])) as f:
                text = f.read()
            self.assertRegex(text, r"\] E \[C_Login\] +   Error: \d+ \[D_[A-Z_]+\]\[[^]]*\] Failed DOpenSession")
            self.assertNotIn("] D [", text)  # no trace at the level before any setting
            self.assertNotIn("Wr0ng-P1n", text)
            self.assertEqual(os.stat(os.path.join(folder, files[0])).st_mode & 0o777, 0o600)

    def test_p11tool_lists_the_token(self):
        rc, out = run(["p11tool", "--provider", MODULE, "--list-tokens"], client_env(self.hsm))
        self.assertEqual(rc, 0, out)
        self.assertIn("Label: Bank HSM", out)
        self.assertIn("Manufacturer: Acme", out)
        self.assertIn("Serial: SN-0042", out)

    def test_pykcs11_sessions_from_several_threads(self):
        script = r"""
import sys, threading, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList()[0]
errors = []
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("secret")
assert s.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS
s.logout()
s.closeSession()
def work():
    try:
        for _ in range(5):
            s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
            try:
                s.login("secret")
            except PyKCS11.PyKCS11Error as e:  # the token's one login, held by another thread
                assert e.value == PyKCS11.CKR_USER_ALREADY_LOGGED_IN, e
            # Another thread's C_Logout between this login and the question logs this session out too.
            state = s.getSessionInfo().state
            assert state in (PyKCS11.CKS_RW_USER_FUNCTIONS, PyKCS11.CKS_RW_PUBLIC_SESSION), state
            try:
                s.logout()
            except PyKCS11.PyKCS11Error as e:  # another thread logged the token out first
                assert e.value == PyKCS11.CKR_USER_NOT_LOGGED_IN, e
            s.closeSession()
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
s = lib.openSession(slot)
try:
    s.login("wrong")
    errors.append("wrong PIN accepted")
except PyKCS11.PyKCS11Error as e:
    if e.value != PyKCS11.CKR_PIN_INCORRECT: errors.append(repr(e))
print("\n".join(errors) or "ok")
sys.exit(1 if errors else 0)
"""
        rc, out = run(["/usr/bin/python3", "-c", script, MODULE], client_env(self.hsm))
        self.assertEqual(rc, 0, out)

    def test_pykcs11_session_outlives_a_dropped_connection(self):
        """The client asks for the session's information after the HSM cut every connection: the provider
        has logged in again on a new connection (auto-reconnect on) or reports the drop (off)."""
        script = r"""
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList()[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("secret")
assert s.getSessionInfo().ulDeviceError == 0
print("ready", flush=True)
sys.stdin.readline()  # the test cuts the connections meanwhile
info = s.getSessionInfo()
print("after", info.ulDeviceError, info.state == PyKCS11.CKS_RW_USER_FUNCTIONS, flush=True)
s.closeSession()
"""
        # Without reconnection: 10000 minus the library's code, -14 for the receive that found the
        # connection cut (-13 should the send meet it first).
        for reconnect, expected in (("1", ["after 0 True"]), ("0", ["after 10014 True", "after 10013 True"])):
            logins = int(self.hsm.control("counter logins"))
            env = client_env(self.hsm, KORVAL_PKCS11_AUTO_RECONNECT=reconnect)
            proc = subprocess.Popen(["/usr/bin/python3", "-c", script, MODULE], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                self.assertEqual(proc.stdout.readline().strip(), "ready")
                self.hsm.control("drop-sessions")
                self.hsm.control("wait-counter sessions_open 0 op=eq")
                out, _ = proc.communicate("go\n", timeout=TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
            self.assertEqual(proc.returncode, 0, out)
            self.assertTrue(any(e in out for e in expected), out)
            relogins = int(self.hsm.control("counter logins")) - logins
            self.assertEqual(relogins, 2 if reconnect == "1" else 1, out)

    def test_p11_kit_lists_the_installed_module(self):
        prefix, modules = installed_module()
        rc, out = run(shown_to_p11_kit(modules, ["p11-kit", "list-modules"]), p11_kit_env(client_env(self.hsm)))
        if rc != 0 and "unshare" in out:
            self.skipTest("no mount namespaces here: " + out)
        self.assertEqual(rc, 0, out)
        self.assertIn("qelvop11: " + os.path.join(prefix, "lib"), out)
        self.assertIn("library-description: Zubera HSM", out)
        self.assertIn("library-manufacturer: Zubera networks", out)
        self.assertIn("token: Bank HSM", out)


_INSTALL = None


def installed_module():
    """The provider installed once for this run (cmake --install into a temporary prefix): the prefix, and
    a folder holding only its p11-kit module file."""
    global _INSTALL
    if _INSTALL is None:
        tmp = tempfile.TemporaryDirectory()
        prefix = os.path.join(tmp.name, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], capture_output=True,
                              text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError(done.stdout + done.stderr)
        module_file = os.path.join(prefix, "share", "p11-kit", "modules", "qelvop11.module")
        with open(module_file) as f:
            if "module: " + prefix not in f.read():
                raise RuntimeError("the installed module file names another library")
        modules = os.path.join(tmp.name, "modules")
        os.mkdir(modules)
        shutil.copy(module_file, modules)
        _INSTALL = (tmp, prefix, modules)
    return _INSTALL[1], _INSTALL[2]


def shown_to_p11_kit(modules, command):
    """`command` run where p11-kit finds `modules` as its own folder of module files: p11-kit reads module
    files from its own folders only, so the folder is mounted there, in a mount namespace of this run alone."""
    return ["unshare", "-rm", "sh", "-c", 'mount --bind "$1" /usr/share/p11-kit/modules && shift && exec "$@"',
            "sh", modules, *command]


def p11_kit_env(env):
    # p11-kit hangs at exit with a preloaded sanitizer runtime; let the module load it instead.
    env = dict(env)
    env.pop("LD_PRELOAD", None)
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    return env


def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode())
    return done.stdout


class ObjectsOutsideClients(unittest.TestCase):
    """Objects as outside clients write, list, read and delete them, their computed attributes checked by
    OpenSSL's command line."""

    @classmethod
    def setUpClass(cls):
        cls.hsm = Hsm()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "cert.der")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(cls.tmp.name, "k.pem"),
                "-subj", "/CN=outside client/O=Qelvo Test", "-days", "30", "-outform", "DER", "-out", cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.hsm.stop()
        cls.tmp.cleanup()

    def tool(self, *args):
        # pkcs11-tool writes certificates as public objects (CKA_PRIVATE false): the provider takes them
        # with its non-private objects option.
        env = client_env(self.hsm, HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT="1")
        return run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", "secret", *args], env)

    def test_certificate_written_listed_read_and_deleted(self):
        rc, out = self.tool("--write-object", self.cert, "--type", "cert", "--id", "c0ffee", "--label", "outside")
        self.assertEqual(rc, 0, out)
        rc, out = self.tool("-O")
        self.assertEqual(rc, 0, out)
        self.assertIn("Certificate Object; type = X.509 cert", out)
        self.assertIn("label:      outside", out)
        self.assertIn("ID:         c0ffee", out)
        back = os.path.join(self.tmp.name, "back.der")
        rc, out = self.tool("--read-object", "--type", "cert", "--id", "c0ffee", "-o", back)
        self.assertEqual(rc, 0, out)
        self.assertEqual(subprocess.run(["cmp", self.cert, back]).returncode, 0)

        env = client_env(self.hsm, GNUTLS_PIN="secret")
        rc, out = run(["p11tool", "--provider", MODULE, "--login", "--list-all", "pkcs11:"], env)
        self.assertEqual(rc, 0, out)
        self.assertIn("object=outside;type=cert", out)
        rc, out = run(["p11tool", "--provider", MODULE, "--login", "--export", "pkcs11:object=outside;type=cert"], env)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.strip().encode(), openssl("x509", "-inform", "DER", "-in", self.cert).strip())

        rc, out = run(["pkcs11-dump", "dump", MODULE, "1", "secret"], client_env(self.hsm))
        self.assertEqual(rc, 0, out)
        self.assertIn("CKA_LABEL", out)
        self.assertIn("outside", out)

        rc, out = self.tool("--delete-object", "--type", "cert", "--id", "c0ffee")
        self.assertEqual(rc, 0, out)
        rc, out = self.tool("-O")
        self.assertNotIn("outside", out)

    def test_computed_attributes_checked_by_openssl(self):
        key_der = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-outform", "DER")
        self.hsm.control("obj-put owner=alice name=eckey alg=30 attr=1 hex=" + key_der.hex())
        text = openssl("pkey", "-inform", "DER", "-pubout", "-text", "-noout", data=key_der).decode()
        point = bytes.fromhex("".join(line.strip().replace(":", "") for line in
                                      text.split("pub:")[1].split("ASN1 OID")[0].splitlines()))
        sha1 = openssl("dgst", "-sha1", "-binary", self.cert)
        dates = dict(line.split("=", 1) for line in
                     openssl("x509", "-inform", "DER", "-in", self.cert, "-noout", "-dates").decode().splitlines())
        script = r"""
import sys, datetime, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList()[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("secret")
cert = open(sys.argv[2], "rb").read()
h = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                    (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "computed"), (PyKCS11.CKA_VALUE, cert)])
check, start, end, value = s.getAttributeValue(h, [PyKCS11.CKA_CHECK_VALUE, PyKCS11.CKA_START_DATE,
                                                   PyKCS11.CKA_END_DATE, PyKCS11.CKA_VALUE])
print("check", bytes(check).hex())
date = lambda d: "".join(chr(c) if isinstance(c, int) else c for c in d)
print("start", date(start))
print("end", date(end))
print("value", bytes(value) == cert)
key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC)])[0]
point, params = s.getAttributeValue(key, [PyKCS11.CKA_EC_POINT, PyKCS11.CKA_EC_PARAMS])
print("point", bytes(point).hex())
print("params", bytes(params).hex())
# A data object's attributes, as a table.
d = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_APPLICATION, "app"),
                    (PyKCS11.CKA_LABEL, "table"), (PyKCS11.CKA_VALUE, bytes([0, 1, 2]))])
row = s.getAttributeValue(d, [PyKCS11.CKA_CLASS, PyKCS11.CKA_TOKEN, PyKCS11.CKA_PRIVATE, PyKCS11.CKA_MODIFIABLE,
                              PyKCS11.CKA_LABEL, PyKCS11.CKA_APPLICATION, PyKCS11.CKA_VALUE])
print("data", row[0], row[1], row[2], row[3], row[4], row[5], bytes(row[6]).hex())
s.destroyObject(h)
s.destroyObject(d)
"""
        rc, out = run(["/usr/bin/python3", "-c", script, MODULE, self.cert], client_env(self.hsm))
        self.assertEqual(rc, 0, out)
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        self.assertEqual(lines["check"], sha1[:3].hex())
        when = lambda t: datetime.datetime.strptime(t.replace("  ", " "), "%b %d %H:%M:%S %Y %Z").strftime("%Y%m%d")
        self.assertEqual(lines["start"], when(dates["notBefore"]))
        self.assertEqual(lines["end"], when(dates["notAfter"]))
        self.assertEqual(lines["value"], "True")
        self.assertEqual(lines["point"], ("04%02x" % len(point)) + point.hex())
        self.assertEqual(lines["params"], "06082a8648ce3d030107")
        # Made without CKA_TOKEN: a session object, as the standard defaults it.
        self.assertEqual(lines["data"], "0 False True True table app 000102")


class CryptoOutsideClients(unittest.TestCase):
    """Keys made, used and checked by outside clients: pkcs11-tool, p11tool, OpenSSL's engine and PyKCS11,
    the results checked with OpenSSL's command line. The clients write public objects (CKA_PRIVATE false),
    which the provider takes with its non-private objects option."""

    @classmethod
    def setUpClass(cls):
        # The emulator makes its RSA-2048 keys from a key this test holds, so that OpenSSL's command line
        # can sign and unwrap with the same key.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.fixture = os.path.join(cls.tmp.name, "rsa2048.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", cls.fixture)
        cls.hsm = Hsm("--rsa-fixture-dir", cls.tmp.name)
        cls.env = client_env(cls.hsm, HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT="1", GNUTLS_PIN="secret")
        cls.data = os.path.join(cls.tmp.name, "data.bin")
        with open(cls.data, "wb") as f:
            f.write(bytes(range(256)) * 7)
        for args in (["--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "rsakey"],
                     ["--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "eckey"],
                     ["--keygen", "--key-type", "AES:32", "--id", "03", "--label", "aeskey", "--extractable"]):
            rc, out = cls.tool(*args)
            if rc != 0:
                raise RuntimeError(out)

    @classmethod
    def tearDownClass(cls):
        cls.hsm.stop()
        cls.tmp.cleanup()

    @classmethod
    def tool(cls, *args):
        return run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", "secret", *args], cls.env)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def export_public(self, label):
        pem = self.path(label + ".pem")
        rc, out = run(["p11tool", "--provider", MODULE, "--login", "--export-pubkey",
                       "pkcs11:object=%s;type=public" % label, "--outfile", pem], self.env)
        self.assertEqual(rc, 0, out)
        return pem

    def test_pkcs11_tool_self_tests(self):
        rc, out = self.tool("--test")
        self.assertEqual(rc, 0, out)
        self.assertIn("No errors", out)
        for mechanism in ("RSA-X-509: OK", "RSA-PKCS: OK", "SHA256-RSA-PKCS: OK"):
            self.assertIn(mechanism, out)
        rc, out = self.tool("--session-rw", "--test-ec", "--id", "ec", "--key-type", "EC:prime256v1")
        self.assertEqual(rc, 0, out)
        self.assertNotIn("ERR", out)

    def test_pkcs11_tool_without_non_private_objects(self):
        """As a new user runs pkcs11-tool: without the non-private objects option, key generation needs
        --private (pkcs11-tool asks for CKA_PRIVATE false otherwise); with it, pairs, session EC keys and the
        self-test work, and p11tool lists the objects once logged in."""
        env = client_env(self.hsm, GNUTLS_PIN="secret")
        tool = ["pkcs11-tool", "--module", MODULE, "--login", "--pin", "secret"]
        rc, out = run(tool + ["--keypairgen", "--key-type", "rsa:2048", "--id", "a1", "--label", "strict"], env)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("CKR_ATTRIBUTE_VALUE_INVALID", out)
        rc, out = run(tool + ["--keypairgen", "--key-type", "rsa:2048", "--id", "a1", "--label", "strict",
                              "--private"], env)
        self.assertEqual(rc, 0, out)
        rc, out = run(tool + ["--session-rw", "--test-ec", "--private", "--id", "a2", "--key-type", "EC:prime256v1"],
                      env)
        self.assertEqual(rc, 0, out)
        self.assertNotIn("ERR", out)
        rc, out = run(tool + ["--test"], env)
        self.assertEqual(rc, 0, out)
        self.assertIn("No errors", out)
        signature = self.path("strict.sig")
        rc, out = run(tool + ["--sign", "-m", "SHA256-RSA-PKCS", "--id", "a1", "-i", self.data, "-o", signature], env)
        self.assertEqual(rc, 0, out)
        pem = self.path("strict.pem")
        rc, out = run(["p11tool", "--provider", MODULE, "--login", "--export-pubkey", "pkcs11:object=strict;type=public",
                       "--outfile", pem], env)
        self.assertEqual(rc, 0, out)
        openssl("dgst", "-sha256", "-verify", pem, "-signature", signature, self.data)
        # Every object of the provider is private: p11tool shows them only after a login.
        rc, out = run(["p11tool", "--provider", MODULE, "--list-all", "pkcs11:object=strict"], env)
        self.assertNotIn("type=public", out)
        rc, out = run(["p11tool", "--provider", MODULE, "--login", "--list-all", "pkcs11:object=strict"], env)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("type=public"), 1, out)
        self.assertEqual(out.count("type=private"), 1, out)

    def test_signatures_verified_by_openssl(self):
        rsa_sig, ec_sig = self.path("rsa.sig"), self.path("ec.sig")
        rc, out = self.tool("--sign", "-m", "SHA256-RSA-PKCS", "--id", "01", "-i", self.data, "-o", rsa_sig)
        self.assertEqual(rc, 0, out)
        openssl("dgst", "-sha256", "-verify", self.export_public("rsakey"), "-signature", rsa_sig, self.data)
        digest = self.path("digest.bin")
        with open(digest, "wb") as f:
            f.write(openssl("dgst", "-sha256", "-binary", self.data))
        # PKCS #1 v1.5 is deterministic: the HSM's signature is the one OpenSSL makes with the same key.
        with open(rsa_sig, "rb") as f:
            self.assertEqual(f.read(), openssl("pkeyutl", "-sign", "-inkey", self.fixture, "-pkeyopt", "digest:sha256",
                                               "-in", digest))
        rc, out = self.tool("--sign", "-m", "ECDSA", "-f", "openssl", "--id", "02", "-i", digest, "-o", ec_sig)
        self.assertEqual(rc, 0, out)
        openssl("dgst", "-sha256", "-verify", self.export_public("eckey"), "-signature", ec_sig, self.data)
        for label in ("rsakey", "eckey"):
            rc, out = run(["p11tool", "--provider", MODULE, "--login", "--test-sign",
                           "pkcs11:object=%s;type=private" % label], self.env)
            self.assertEqual(rc, 0, out)
            self.assertIn("Verifying against public key in the token... ok", out)
        # OpenSSL's engine signs with the key named by its pkcs11: URI; plain OpenSSL verifies.
        engine_sig = self.path("engine.sig")
        env = dict(self.env, PKCS11_MODULE_PATH=MODULE)
        rc, out = run(["openssl", "dgst", "-engine", "pkcs11", "-keyform", "engine", "-sha256", "-sign",
                       "pkcs11:object=rsakey;type=private;pin-value=secret", "-out", engine_sig, self.data], env)
        self.assertEqual(rc, 0, out)
        openssl("dgst", "-sha256", "-verify", self.export_public("rsakey"), "-signature", engine_sig, self.data)

    def test_cipher_wrap_hash_and_random(self):
        iv = "000102030405060708090a0b0c0d0e0f"
        enc, dec = self.path("enc.bin"), self.path("dec.bin")
        rc, out = self.tool("--encrypt", "-m", "AES-CBC-PAD", "--id", "03", "--iv", iv, "-i", self.data, "-o", enc)
        self.assertEqual(rc, 0, out)
        rc, out = self.tool("--decrypt", "-m", "AES-CBC-PAD", "--id", "03", "--iv", iv, "-i", enc, "-o", dec)
        self.assertEqual(rc, 0, out)
        with open(dec, "rb") as a, open(self.data, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The AES key (id 03) wrapped under a second one of known bytes (id 04), and unwrapped back under a
        # new name.
        kek = os.urandom(32)
        kek_file = self.path("kek.bin")
        with open(kek_file, "wb") as f:
            f.write(kek)
        rc, out = self.tool("--write-object", kek_file, "--type", "secrkey", "--key-type", "AES:32", "--id", "04",
                            "--label", "kek")
        self.assertEqual(rc, 0, out)
        wrapped = self.path("wrapped.bin")
        rc, out = self.tool("--wrap", "-m", "AES-CBC-PAD", "--iv", iv, "--id", "04", "--application-id", "03",
                            "-o", wrapped)
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.path.getsize(wrapped), 48)
        aes_wrapped = openssl("enc", "-d", "-aes-256-cbc", "-K", kek.hex(), "-iv", iv, "-in", wrapped)
        rc, out = self.tool("--unwrap", "-m", "AES-CBC-PAD", "--iv", iv, "--id", "04", "-i", wrapped,
                            "--key-type", "AES:", "--application-id", "13", "--label", "unwrapped")
        self.assertEqual(rc, 0, out)
        # The unwrapped key is the key that was wrapped: it decrypts what the first one encrypted.
        rc, out = self.tool("--decrypt", "-m", "AES-CBC-PAD", "--id", "13", "--iv", iv, "-i", enc, "-o", dec)
        self.assertEqual(rc, 0, out)
        with open(dec, "rb") as a, open(self.data, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A key made without --extractable (CKA_EXTRACTABLE false, CKA_SENSITIVE false) never leaves.
        rc, out = self.tool("--keygen", "--key-type", "AES:16", "--id", "05", "--label", "kept")
        self.assertEqual(rc, 0, out)
        rc, out = self.tool("--wrap", "-m", "AES-CBC-PAD", "--iv", iv, "--id", "04", "--application-id", "05",
                            "-o", wrapped)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("CKR_KEY_UNEXTRACTABLE", out)
        # The AES key wrapped under the RSA key (PKCS #1 v1.5 and OAEP): OpenSSL takes it out with the same
        # RSA key, and it encrypts the data as the HSM did.
        for mechanism, padding in (("RSA-PKCS", "pkcs1"), ("RSA-PKCS-OAEP", "oaep")):
            rc, out = self.tool("--wrap", "-m", mechanism, "--id", "01", "--application-id", "03", "-o", wrapped)
            self.assertEqual(rc, 0, out)
            key = openssl("pkeyutl", "-decrypt", "-inkey", self.fixture, "-pkeyopt", "rsa_padding_mode:" + padding,
                          "-in", wrapped)
            self.assertEqual(len(key), 32, mechanism)
            with open(enc, "rb") as f:
                self.assertEqual(openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv, "-in", self.data), f.read(),
                                 mechanism)
            # OpenSSL takes the same key out of the AES-wrapped blob with the key-encryption key's bytes.
            self.assertEqual(aes_wrapped, key, mechanism)
        hashed = self.path("hash.bin")
        rc, out = self.tool("--hash", "-m", "SHA256", "-i", self.data, "-o", hashed)
        self.assertEqual(rc, 0, out)
        with open(hashed, "rb") as f:
            self.assertEqual(f.read(), openssl("dgst", "-sha256", "-binary", self.data))
        random_out = self.path("random.bin")
        rc, out = self.tool("--generate-random", "5000", "-o", random_out)
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.path.getsize(random_out), 5000)

    def test_pykcs11_table(self):
        script = r"""
import sys, PyKCS11
from PyKCS11 import *
lib = PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList()[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login("secret")
iv = bytes(range(16))
rows = [  # generation, then one use each
  ("aes", Mechanism(CKM_AES_KEY_GEN), [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 16),
   (CKA_TOKEN, False), (CKA_ENCRYPT, True), (CKA_DECRYPT, True)], Mechanism(CKM_AES_CBC_PAD, iv)),
  ("des3", Mechanism(CKM_DES3_KEY_GEN), [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_DES3), (CKA_TOKEN, False)],
   Mechanism(CKM_DES3_ECB)),
]
for name, gen, template, use in rows:
    key = s.generateKey(template, gen)
    data = b"sixteen bytes!!!" * 2
    enc = bytes(s.encrypt(key, data, use))
    assert bytes(s.decrypt(key, enc, use)) == data, name
    print(name, "ok", len(enc))
pub, priv = s.generateKeyPair([(CKA_TOKEN, False), (CKA_MODULUS_BITS, 2048), (CKA_PUBLIC_EXPONENT, (1, 0, 1)),
                              (CKA_VERIFY, True)], [(CKA_TOKEN, False), (CKA_SIGN, True)])
for m in (CKM_SHA256_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA512_RSA_PKCS):
    sig = s.sign(priv, b"table", Mechanism(m))
    assert s.verify(pub, b"table", sig, Mechanism(m)), m
    print(hex(m), "ok", len(sig))
"""
        rc, out = run(["/usr/bin/python3", "-c", script, MODULE], self.env)
        self.assertEqual(rc, 0, out)
        self.assertIn("aes ok 48", out)
        self.assertIn("des3 ok 32", out)
        self.assertEqual(out.count(" ok 256"), 3, out)

    def test_pykcs11_standard_answers(self):
        """What a conformance suite asks of a PyKCS11 client: one public key per generated pair, a second
        operation refused while one runs, whole blocks from each update, the
        other user type refused, and a PIN change that the next login sees. On an HSM of its own, since the
        PIN changes."""
        script = r"""
import sys, PyKCS11
from PyKCS11 import *
lib = PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList()[0]
s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login("secret")
def rv_of(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11Error as e:
        return CKR[e.value]
pub, priv = s.generateKeyPair([(CKA_TOKEN, False), (CKA_MODULUS_BITS, 2048), (CKA_PUBLIC_EXPONENT, (1, 0, 1)),
                              (CKA_VERIFY, True)], [(CKA_TOKEN, False), (CKA_SIGN, True)])
print("publics", len(s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY)])))
key = s.generateKey([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_VALUE_LEN, 16), (CKA_TOKEN, False),
                     (CKA_ENCRYPT, True)], Mechanism(CKM_AES_KEY_GEN))
cbc = Mechanism(CKM_AES_CBC, bytes(range(16)))  # holds the IV that its native form points to
mech = cbc.to_native()
print("first init", CKR[s.lib.C_EncryptInit(s.session, mech, key)])
print("second init", CKR[s.lib.C_EncryptInit(s.session, mech, key)])
out = ckbytelist()
rv = s.lib.C_EncryptUpdate(s.session, ckbytelist(bytes(32)), out)
print("update", CKR[rv], len(out))
s.lib.C_EncryptFinal(s.session, ckbytelist())
print("so login", rv_of(lambda: s.login("secret", CKU_SO)))
s.setPin("secret", "n3w-secret")
s.logout()
print("old pin", rv_of(lambda: s.login("secret")))
print("new pin", rv_of(lambda: s.login("n3w-secret")))
"""
        hsm = Hsm()
        try:
            rc, out = run(["/usr/bin/python3", "-c", script, MODULE], client_env(hsm))
        finally:
            hsm.stop()
        self.assertEqual(rc, 0, out)
        lines = dict(line.split(" ", 1) if not line.startswith(("first", "second", "so", "old", "new"))
                     else line.rsplit(" ", 1) for line in out.splitlines())
        self.assertEqual(lines["publics"], "1", out)
        self.assertEqual(lines["first init"], "CKR_OK", out)
        self.assertEqual(lines["second init"], "CKR_OPERATION_ACTIVE", out)
        self.assertEqual(lines["update"], "CKR_OK 32", out)
        self.assertEqual(lines["so login"], "CKR_USER_ANOTHER_ALREADY_LOGGED_IN", out)
        self.assertEqual(lines["old pin"], "CKR_PIN_INCORRECT", out)
        self.assertEqual(lines["new pin"], "CKR_OK", out)


class ThreadsForkAndProxy(unittest.TestCase):
    """pkcs11-tool's tests of threads and fork, and its self-test through p11-kit's proxy loading the
    installed module, on a token holding an RSA key pair."""

    @classmethod
    def setUpClass(cls):
        cls.hsm = Hsm()
        cls.env = client_env(cls.hsm, HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT="1")
        rc, out = run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", "secret", "--keypairgen",
                       "--key-type", "rsa:2048", "--id", "01", "--label", "rsakey"], cls.env)
        if rc != 0:
            raise RuntimeError(out)

    @classmethod
    def tearDownClass(cls):
        cls.hsm.stop()

    def assert_self_test_passed(self, rc, out):
        self.assertEqual(rc, 0, out)
        self.assertIn("No errors", out)
        for mechanism in ("RSA-PKCS: OK", "SHA256-RSA-PKCS: OK"):
            self.assertIn(mechanism, out)

    def test_threads(self):
        """Four threads initialise (with and without locking), ask the library, slot and token information
        while the main thread logs in and runs the self-test."""
        threads = []
        for commands in ("ILGISLT0", "INGISLT0", "ILSLT0GI", "INSLT0GI"):
            threads += ["--test-threads", commands]
        rc, out = run(["pkcs11-tool", "--module", MODULE, *threads, "--login", "--pin", "secret", "--test"],
                      self.env)
        self.assert_self_test_passed(rc, out)
        self.assertIn("test_threads all threads have ended with CKR_OK", out)
        self.assertEqual(out.count("C_GetTokenInfo from slot_index 0"), 4, out)

    def test_fork(self):
        """The module initialised, then a fork: the child initialises again and runs the self-test on
        connections of its own."""
        rc, out = run(["pkcs11-tool", "--module", MODULE, "--test-fork", "--login", "--pin", "secret", "--test"],
                      self.env)
        self.assertIn("Calling C_Initialize in forked child process", out)
        self.assert_self_test_passed(rc, out)

    def test_p11_kit_proxy(self):
        _, modules = installed_module()
        rc, out = run(shown_to_p11_kit(modules, ["pkcs11-tool", "--module", P11_KIT_PROXY, "--login", "--pin",
                                                 "secret", "--test"]), p11_kit_env(self.env))
        if rc != 0 and "unshare" in out:
            self.skipTest("no mount namespaces here: " + out)
        self.assert_self_test_passed(rc, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
