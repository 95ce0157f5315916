#!/usr/bin/python3
"""An RFC 3161 timestamp server on loopback for the signing tests: answers each
POSTed TimeStampReq with a reply made by `openssl ts -reply` with the TSA
certificate and key in CONFIG (an openssl ts configuration file). Prints
"listening PORT" once it accepts connections; serves until killed.

Usage: timestamp_server.py CONFIG
"""
import http.server
import subprocess
import sys
import tempfile


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    config = ""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.NamedTemporaryFile() as query_file:
            query_file.write(query)
            query_file.flush()
            reply = subprocess.run(["openssl", "ts", "-reply", "-config", self.config,
                                    "-queryfile", query_file.name, "-out", "/dev/stdout"],
                                   capture_output=True)
        if reply.returncode != 0 or not reply.stdout:
            sys.stderr.write(reply.stderr.decode(errors="replace"))
            self.send_error(500, "openssl ts -reply failed")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)


def main():
    if len(sys.argv) != 2:
        print("usage: timestamp_server.py CONFIG", file=sys.stderr)
        return 2
    TimestampHandler.config = sys.argv[1]
    server = http.server.HTTPServer(("127.0.0.1", 0), TimestampHandler)
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
