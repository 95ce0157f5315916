#!/usr/bin/env python3
"""Reply framings that nginx does not make on request, for the hosting tests.

Serves the published site DIR's api/get_version, api/get_version.minisig,
api/get_version.signed, api/get_file and releases/* as /FRAMING/api/get_version and so on, where
FRAMING is one of
  chunked       Transfer-Encoding: chunked, in pieces of 7 bytes
  gzip          Content-Encoding: gzip, whatever the request accepted
  deflate       Content-Encoding: deflate (a zlib stream, as HTTP means it)
  chunked-gzip  gzip, then sent in chunks
  short         a Content-Length 100 bytes larger than the body, then the
                connection closes
Every request is logged on standard error as "FRAMING PATH".

Usage: scripted_server.py DIR PORT_FILE
Listens on a free port of 127.0.0.1 and writes the port number to PORT_FILE.
"""
import gzip
import http.server
import os
import sys
import zlib

from loopback_server import serve_on_loopback

FILES = {"/api/get_version": ("api/get_version", "application/json"),
         "/api/get_version.minisig": ("api/get_version.minisig", "text/plain"),
         "/api/get_version.signed": ("api/get_version.signed", "text/plain"),
         "/api/get_file": ("api/get_file", "application/zip")}
PIECE = 7


def chunks(body):
    for at in range(0, len(body), PIECE):
        piece = body[at:at + PIECE]
        yield b"%x\r\n%s\r\n" % (len(piece), piece)
    yield b"0\r\n\r\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/", 2)
        framing = parts[1] if len(parts) == 3 else ""
        found = FILES.get("/" + parts[2]) if len(parts) == 3 else None
        if found is None and len(parts) == 3 and parts[2].startswith("releases/") and ".." not in parts[2]:
            found = (parts[2], "application/zip")
        sys.stderr.write("%s %s\n" % (framing, self.path))
        if found is None or framing not in ("chunked", "gzip", "deflate", "chunked-gzip", "short"):
            self.send_error(404)
            return
        with open(os.path.join(self.server.release, found[0]), "rb") as source:
            body = source.read()
        self.send_response(200)
        self.send_header("Content-Type", found[1])
        if framing in ("gzip", "chunked-gzip"):
            body = gzip.compress(body, mtime=0)
            self.send_header("Content-Encoding", "gzip")
        elif framing == "deflate":
            body = zlib.compress(body)
            self.send_header("Content-Encoding", "deflate")
        if framing.startswith("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in chunks(body):
                self.wfile.write(piece)
                self.wfile.flush()
        elif framing == "short":
            self.send_header("Content-Length", str(len(body) + 100))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: scripted_server.py DIR PORT_FILE\n")
        return 2
    serve_on_loopback(Handler, sys.argv[2], release=sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
