"""A throwaway RFC 3161 timestamp authority for the signing test, on loopback: it answers each
POSTed timestamp query with `openssl ts -reply`, under the test's own authority certificate, and
writes the port it listens on to PORT_FILE once it is ready. It stops by itself after REQUESTS
requests, or when none has come for a while.

Usage: timestamp_authority.py OPENSSL_TS_CONFIG PORT_FILE REQUESTS
"""
import http.server
import os
import subprocess
import sys

config, port_file, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(
            ["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimestampHandler)
server.timeout = 30
with open(port_file + ".partial", "w") as port:
    port.write(str(server.server_port))
os.rename(port_file + ".partial", port_file)
for _ in range(requests):
    server.handle_request()
