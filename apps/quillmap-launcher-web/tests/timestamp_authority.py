"""Throwaway RFC 3161 timestamp authorities for the signing test, on loopback, one port each.

Those that `openssl ts -reply` answers, under the certificate authority.pem, as a real authority:

  timestamp  answers each POSTed query
  spare      the same, for a row that must never reach it
  slow       the same, a second later, so that two signings overlap
  tls        the same over HTTPS, with a certificate no one trusts
  refusing   refuses every query: its policy takes no SHA-256 digest (section "refusing")
  replay     answers every query with one token, made for another query
  forged     the timestamp's answer, its signature's last byte changed

Those whose tokens are made here (signing_fixtures.timestamp_reply), as an authority Windows would
not trust makes them:

  for_servers      signed under authority-for-servers.pem, whose usage is TLS server authentication
  expired          signed under authority-expired.pem, which expired yesterday
  not_yet_valid    signed under authority-not-yet-valid.pem, valid from tomorrow
  month_old        dated thirty days ago
  before_its_certificate  dated five minutes ago, under authority-recent.pem, valid for a minute
  tampered         its serial number changed after it was signed
  local_time       its time written without the "Z" that makes it UTC
  usage_twice      signed under authority-usage-twice.pem, which holds its extended key usage twice
  under_expired_ca signed under authority-under-expired-ca.pem, whose issuer, which the token
                   carries too, authority-ca-expired.pem, expired yesterday
  without_usage    signed under authority-without-usage.pem, which has no extended key usage
  eleven_minutes_old  dated eleven minutes ago, under authority.pem, valid then
  granted_with_modifications  under authority.pem, with the status "granted with modifications"
                   and a line of text
  under_renewed_ca signed under authority-under-renewed-ca.pem; its token carries, besides its
                   issuer authority-ca.pem, the CA's expired earlier issue authority-ca-earlier.pem
                   (which a signature carries first), its expired cross-certificate
                   authority-ca-cross.pem and the expired root that issued that, authority-old-root.pem

And those that give no token:

  moved      answers 301, pointing to the timestamp authority
  temporary_redirect  answers 307, pointing to it too
  moved_slowly     answers 301 at once to osslsigncode, but a byte each half second when asked again
                   without a query, as the step does to find where it points
  html       answers 200 with a web page, not a timestamp
  silent     takes connections and never reads them
  closed     a port nothing listens on

MATERIAL holds authority.cnf (openssl ts's configuration), tls.pem and tls-key.pem, and the
certificates above with their keys as NAME-key.pem. It writes "NAME PORT" lines to MATERIAL/ports
once all are ready, appends the NAME of each authority that is asked to MATERIAL/requests, and
stops by itself after ten minutes.

Usage: timestamp_authority.py MATERIAL
"""

import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

from cryptography import x509
from cryptography.hazmat.primitives import serialization

import signing_fixtures as fixtures

material = sys.argv[1]
# openssl ts -reply counts in one serial file: one reply at a time.
reply_lock = threading.Lock()


def path(name):
    return os.path.join(material, name)


def reply(query, section="throwaway"):
    with reply_lock:
        return subprocess.run(
            ["openssl", "ts", "-reply", "-config", path("authority.cnf"), "-section", section]
            + ["-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query,
            capture_output=True,
            check=True,
            timeout=30,
        ).stdout


def query_for_other_data():
    return subprocess.run(
        ["openssl", "ts", "-query", "-digest", "ab" * 32, "-sha256", "-cert"],
        capture_output=True,
        check=True,
        timeout=30,
    ).stdout


def signer(name):
    """The certificate NAME.pem and its key, NAME-key.pem."""
    with open(path(f"{name}-key.pem"), "rb") as key:
        return certificate(name), serialization.load_pem_private_key(key.read(), None)


def certificate(name):
    """The certificate NAME.pem."""
    with open(path(f"{name}.pem"), "rb") as file:
        return x509.load_pem_x509_certificate(file.read())


replayed = reply(query_for_other_data())
MADE_HERE = {
    "for_servers": dict(signer=signer("authority-for-servers")),
    "expired": dict(signer=signer("authority-expired")),
    "not_yet_valid": dict(signer=signer("authority-not-yet-valid")),
    "month_old": dict(signer=signer("authority"), age=timedelta(days=30)),
    "before_its_certificate": dict(signer=signer("authority-recent"), age=timedelta(minutes=5)),
    "tampered": dict(signer=signer("authority"), tampered=True),
    "local_time": dict(signer=signer("authority"), local_time=True),
    "usage_twice": dict(signer=signer("authority-usage-twice")),
    "under_expired_ca": dict(signer=signer("authority-under-expired-ca"), chain=[certificate("authority-ca-expired")]),
    "without_usage": dict(signer=signer("authority-without-usage")),
    "eleven_minutes_old": dict(signer=signer("authority"), age=timedelta(minutes=11)),
    "granted_with_modifications": dict(
        signer=signer("authority"), status="granted_with_mods", status_text=["The accuracy was changed."]
    ),
    "under_renewed_ca": dict(
        signer=signer("authority-under-renewed-ca"),
        chain=[
            certificate(name)
            for name in ("authority-ca-earlier", "authority-ca-cross", "authority-old-root", "authority-ca")
        ],
    ),
}


REDIRECTS = {"moved": 301, "temporary_redirect": 307}


def handler(kind):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with open(path("requests"), "a") as requests:
                requests.write(kind + "\n")
            status, content_type, headers = 200, "application/timestamp-reply", {}
            if kind == "html":
                content_type, body = "text/html", b"<html><body>Not a timestamp authority</body></html>"
            elif kind in REDIRECTS:
                status, body = REDIRECTS[kind], b""
                headers["Location"] = f"http://127.0.0.1:{ports['timestamp']}/{kind}"
            elif kind == "refusing":
                body = reply(query, "refusing")
            elif kind == "replay":
                body = replayed
            elif kind == "forged":
                # The token's signature ends the reply: its last byte is the signature's.
                body = reply(query)
                body = body[:-1] + bytes([body[-1] ^ 0xFF])
            elif kind == "moved_slowly" and not query:
                moved = f"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:{ports['timestamp']}/slowly\r\n\r\n"
                for byte in moved.encode():
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.5)
                return
            elif kind == "moved_slowly":
                status, body = 301, b""
                headers["Location"] = f"http://127.0.0.1:{ports['timestamp']}/slowly"
            elif kind in MADE_HERE:
                made = dict(MADE_HERE[kind])
                certificate, key = made.pop("signer")
                when = datetime.now(timezone.utc) - made.pop("age", timedelta())
                body = fixtures.timestamp_reply(query, certificate, key, when, **made)
            else:
                if kind == "slow":
                    time.sleep(1)
                body = reply(query)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *arguments):
            pass

    return Handler


ports = {}
for kind in (
    "timestamp",
    "spare",
    "slow",
    "tls",
    "refusing",
    "replay",
    "forged",
    *MADE_HERE,
    *REDIRECTS,
    "moved_slowly",
    "html",
):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(kind))
    server.daemon_threads = True
    if kind == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(path("tls.pem"), path("tls-key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[kind] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(64)
ports["silent"] = silent.getsockname()[1]

closed = socket.socket()
closed.bind(("127.0.0.1", 0))
ports["closed"] = closed.getsockname()[1]
closed.close()

with open(path("ports.partial"), "w") as listing:
    listing.write("".join(f"{kind} {port}\n" for kind, port in ports.items()))
os.rename(path("ports.partial"), path("ports"))
time.sleep(600)
