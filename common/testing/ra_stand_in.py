#!/usr/bin/env python3
"""A registration-authority web service for tests: discovery pools, an RA and a certificate authority on
one or more HTTPS loopback ports (one per --listeners), serving the paths of the assistant's RA client.

Prints the ports it listens on, blank-separated, as its first line, then serves until it is killed.
Each request is appended to --log as "METHOD PATH" and, with all it carried and what the stand-in found
of it, as one JSON line to <state>/exchanges.jsonl, before it is answered:
  {"listener": i, "method", "path", "headers": [[name, value], ...], "body": text,
   "fields": [[name, value], ...] (the form as a standard form decoder reads it),
   "checks": {"hmac": bool, "token": bool, "cookie": bool, "csr_signature": bool, ...},
   "request": the certificate request's JSON (members in the order received), "certificate": PEM issued}

What it answers is read from <state>/config.json at every request (a test may rewrite it between
requests; write it whole, by rename):
  users                {"ANA": "password", ...}: RA users and passwords
  session_constant     the session request's message
  app_keys             {"Fennik": key, "Fennik Prod": key}: application keys by appid
  pool_urls            {"0": [url, ...], ...}: what /pool/busca-urls answers on each listener
  ra_data              the "data" object of /pool/dados-ar
  certificado          the "certificado" group of the issuance data
  digitalterm_hash     the "digitalterm_hash" of the issuance data (hex)
  initial_status       the issuance status before any request was sent (default "0")
  after_csr            the statuses that the validations after an accepted request see, in order; the
                       last one stays (default ["2"])
  issue                "csr" (default): certificates for the request's key; "foreign": for a key of the
                       stand-in's own
  certificate_pem      a certificate to hand out at retrieval whatever was sent
  subject_cn           the issued certificate's common name (default "TITULAR DE TESTE")
  scripted             {"<listener>:<path>" or "*:<path>": [reply, ...]}: fixed replies, used in order,
                       the last one repeated; a reply is {"status", "content_type", "body" (text) or
                       "json" (a value), "headers": [[name, value]], "hang": true (never answers),
                       "delay": seconds}

The issuing CA is made at start-up; its certificate is <state>/ca.pem.
"""
import argparse
import datetime
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_test_server  # noqa: E402  (the TLS server and the request log of the shared test server)

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

LOCK = threading.Lock()


def H(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def keyed_digest(message, s1, s2, n=0, s3=""):
    inner = s1 + s2 + (str(n) if n >= 1 else "") + s3
    return H(H(inner) + message)


class State:
    def __init__(self, folder):
        self.folder = folder
        self.script_positions = {}
        self.sessions = {}
        self.after_csr = None  # the statuses still to come once a request was accepted
        self.certificate = None
        self.counter = 0
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "AC Varemma de Teste")])
        now = datetime.datetime.utcnow()
        self.ca_cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(self.ca_key, hashes.SHA256())
        )
        with open(os.path.join(folder, "ca.pem"), "wb") as f:
            f.write(self.ca_cert.public_bytes(serialization.Encoding.PEM))

    def config(self):
        try:
            with open(os.path.join(self.folder, "config.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        with open(os.path.join(self.folder, "exchanges.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def issue(self, public_key, cn):
        now = datetime.datetime.utcnow()
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(self.ca_cert.subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .sign(self.ca_key, hashes.SHA256())
        )
        return cert.public_bytes(serialization.Encoding.PEM).decode()


def erro(codigo, mensagem):
    return {"hmac": "0" * 64, "mensagem": {"erro": {"codigo": codigo, "mensagem": mensagem}}}


class Handler(https_test_server.Handler):
    def do_POST(self):
        https_test_server.log_line(self.server.options.log, f"{self.command} {self.path}")
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        text = body.decode("utf-8", "replace")
        path = urllib.parse.urlsplit(self.path).path
        entry = {
            "listener": self.server.index,
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body": text,
            "fields": urllib.parse.parse_qsl(text, keep_blank_values=True),
            "checks": {},
        }
        with LOCK:
            config = state.config()
            scripted = self.next_scripted(config, path)
            if scripted is None:
                reply, extra_headers = self.answer(state, config, path, entry)
        if scripted is not None:
            state.record(entry)
            return self.send_scripted(scripted)
        state.record(entry)
        self.send_json(reply, extra_headers)

    def next_scripted(self, config, path):
        scripts = config.get("scripted", {})
        for key in (f"{self.server.index}:{path}", f"*:{path}"):
            if key in scripts and scripts[key]:
                position = self.server.state.script_positions.get(key, 0)
                self.server.state.script_positions[key] = position + 1
                replies = scripts[key]
                return replies[min(position, len(replies) - 1)]
        return None

    def send_scripted(self, reply):
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("hang"):
            return self.hang()
        if "json" in reply:
            payload = json.dumps(reply["json"]).encode()
        else:
            payload = reply.get("body", "").encode()
        self.send_response(int(reply.get("status", 200)))
        if reply.get("content_type", "application/json"):
            self.send_header("Content-Type", reply.get("content_type", "application/json"))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def send_json(self, value, extra_headers):
        payload = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        for name, v in extra_headers:
            self.send_header(name, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    # ---- the service's own answers

    def answer(self, state, config, path, entry):
        fields = entry["fields"]
        names = [k for k, _ in fields]
        form = dict(fields)
        if path == "/pool/busca-urls":
            urls = config.get("pool_urls", {}).get(str(self.server.index), [])
            return {"status": "success", "data": {"urls": urls}}, []
        if path == "/pool/dados-ar":
            return {"status": "success", "data": config.get("ra_data", {})}, []
        if path == "/webservice/emitir-certificado" and names[:1] == ["hmac"]:
            return self.certificate_request(state, config, form, names, entry), []
        password = config.get("users", {}).get(form.get("solicitacao", ""))
        identified = names == ["solicitacao", "hmac", "mensagem", "nonce1"] and password is not None
        if path == "/webservice/emitir-certificado":
            ok = identified and form["mensagem"] == config.get("session_constant") and \
                form["hmac"] == keyed_digest(form["mensagem"], form["nonce1"], password)
            entry["checks"]["hmac"] = ok
            if not ok:
                return erro(1, "Requisicao nao autenticada"), []
            session = secrets.token_hex(8)
            nonce2 = str(secrets.randbelow(10 ** 12))
            state.sessions[session] = {"nonce1": form["nonce1"], "nonce2": nonce2, "user": form["solicitacao"]}
            cookie = f"RASESSION={session}; Path=/; Secure; HttpOnly"
            return {"hmac": "1" * 64, "mensagem": {"sessao": "aberta"}, "nonce2": nonce2}, [("Set-Cookie", cookie)]
        ok = identified and form["mensagem"] == json.dumps({"mensagem": form["solicitacao"]}, separators=(",", ":")) \
            and form["hmac"] == keyed_digest(form["mensagem"], form["nonce1"], password)
        entry["checks"]["hmac"] = ok
        if not ok:
            return erro(1, "Requisicao nao autenticada"), []
        if path == "/webservice/valida-dados-emissao":
            if state.after_csr is None:
                status = config.get("initial_status", "0")
            else:
                status = state.after_csr.pop(0) if len(state.after_csr) > 1 else state.after_csr[0]
            emissao = {"status": status, "obs": "", "digitalterm_hash": config.get("digitalterm_hash", "")}
            return {"hmac": "2" * 64, "datetime": "2024-01-01 12:00:00",
                    "mensagem": {"certificado": config.get("certificado", {}), "emissao": emissao}}, []
        if path == "/webservice/recuperar-certificado":
            pem = config.get("certificate_pem") or state.certificate
            if not pem:
                return {"hmac": "3" * 64, "mensagem": {"erro": {"codigo": 3, "mensagem": "Certificado indisponivel"}}}, []
            entry["certificate"] = pem
            return {"hmac": "3" * 64, "mensagem": {"status": "sucesso", "data": pem, "datetime": "2024-01-01"}}, []
        return erro(404, "caminho desconhecido"), []

    def certificate_request(self, state, config, form, names, entry):
        checks = entry["checks"]
        cookie = self.headers.get("Cookie", "")
        session_id = cookie.split(";")[0].partition("=")[2]
        session = state.sessions.get(session_id)
        checks["cookie"] = session is not None and self.headers.get_all("Cookie") == [cookie]
        checks["fields"] = names == ["hmac", "mensagem", "solicitacao"]
        if not checks["cookie"] or not checks["fields"] or form["solicitacao"] != session["user"]:
            return erro(2, "Sessao invalida")
        password = config.get("users", {}).get(session["user"], "")
        message = form["mensagem"]
        checks["hmac"] = form["hmac"] == keyed_digest(message, session["nonce1"], password, 1, session["nonce2"])
        try:
            request = json.loads(message, object_pairs_hook=lambda pairs: {"__order__": [k for k, _ in pairs], **dict(pairs)})
        except ValueError:
            checks["json"] = False
            return erro(5, "JSON invalido")
        entry["request"] = request
        checks["order"] = request["__order__"] == ["tipo", "csr", "token", "computador", "sistema_operacional",
                                                   "versao", "app", "interfaces", "digitalterm_signature"]
        app = request.get("app", {})
        key = config.get("app_keys", {}).get(app.get("appid"), "")
        checks["token"] = app.get("token") == H(app.get("appid", "") + H(key) + H(request.get("csr", "")) +
                                                app.get("nonce", ""))
        try:
            csr = x509.load_pem_x509_csr(request.get("csr", "").encode())
            checks["csr_signature"] = csr.is_signature_valid
        except ValueError:
            checks["csr_signature"] = False
        state.counter += 1
        base = os.path.join(state.folder, f"request-{state.counter}")
        with open(base + ".csr", "w", encoding="utf-8") as f:
            f.write(request.get("csr", ""))
        with open(base + ".sig.txt", "w", encoding="utf-8") as f:
            f.write(request.get("digitalterm_signature", ""))
        if not all(checks.values()):
            return erro(1, "Requisicao nao autenticada")
        if config.get("issue") == "foreign":
            public_key = ec.generate_private_key(ec.SECP256R1()).public_key()
        else:
            public_key = csr.public_key()
        state.certificate = state.issue(public_key, config.get("subject_cn", "TITULAR DE TESTE"))
        entry["certificate"] = state.certificate
        state.after_csr = list(config.get("after_csr", ["2"])) or ["2"]
        return {"hmac": "4" * 64, "mensagem": {"requisicao": "recebida"}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log")
    parser.add_argument("--state", required=True)
    parser.add_argument("--listeners", type=int, default=1)
    options = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(options.cert, options.key)
    state = State(options.state)
    servers = []
    for index in range(options.listeners):
        server = https_test_server.Server((options.address, 0), Handler)
        server.tls = tls
        server.options = options
        server.state = state
        server.index = index
        servers.append(server)
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
