"""Throwaway RFC 3161 timestamp authorities for the signing test, on loopback, one port each:

  timestamp  answers each POSTed query with `openssl ts -reply`, under the test's authority
  spare      the same, for a row that must never reach it
  slow       the same, a second later, so that two signings overlap
  tls        the same over HTTPS, with a certificate no one trusts
  refusing   refuses every query: its policy takes no SHA-256 digest (section "refusing")
  replay     answers every query with one token, made for another query
  forged     the timestamp's answer, its signature's last byte changed
  html       answers 200 with a web page, not a timestamp
  silent     takes connections and never reads them
  closed     a port nothing listens on

It writes "NAME PORT" lines to PORTS_FILE once all are ready, appends the NAME of each authority
that is asked to REQUESTS_FILE, and stops by itself after ten minutes.

Usage: timestamp_authority.py OPENSSL_TS_CONFIG TLS_CERTIFICATE TLS_KEY PORTS_FILE REQUESTS_FILE
"""

import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

config, tls_certificate, tls_key, ports_file, requests_file = sys.argv[1:6]
# openssl ts -reply counts in one serial file: one reply at a time.
reply_lock = threading.Lock()


def reply(query, section="throwaway"):
    with reply_lock:
        return subprocess.run(
            ["openssl", "ts", "-reply", "-config", config, "-section", section]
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


replayed = reply(query_for_other_data())


def handler(kind):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with open(requests_file, "a") as requests:
                requests.write(kind + "\n")
            content_type = "application/timestamp-reply"
            if kind == "html":
                content_type, body = "text/html", b"<html><body>Not a timestamp authority</body></html>"
            elif kind == "refusing":
                body = reply(query, "refusing")
            elif kind == "replay":
                body = replayed
            elif kind == "forged":
                # The token's signature ends the reply: its last byte is the signature's.
                body = reply(query)
                body = body[:-1] + bytes([body[-1] ^ 0xFF])
            else:
                if kind == "slow":
                    time.sleep(1)
                body = reply(query)
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *arguments):
            pass

    return Handler


ports = {}
for kind in ("timestamp", "spare", "slow", "tls", "refusing", "replay", "forged", "html"):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(kind))
    server.daemon_threads = True
    if kind == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_certificate, tls_key)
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

with open(ports_file + ".partial", "w") as listing:
    listing.write("".join(f"{kind} {port}\n" for kind, port in ports.items()))
os.rename(ports_file + ".partial", ports_file)
time.sleep(600)
