#!/usr/bin/env python3
"""A static host that honours Range and If-Range, and cuts its replies short.

Serves the files of DIR as /MODE/NAME, where MODE is one of
  whole     every byte of the reply
  cut-K     at most K bytes of each reply's body, then the connection closes
            (the headers still announce the full length), as a broken line does
  merge     several ranges in one request get one 206 from the first range's
            start to the last one's end, as a server that joins ranges does
A request with "Range: bytes=A-" or "bytes=A-B" gets a 206 with that range,
unless it also sent an If-Range that is not the file's current ETag or
Last-Modified: then the whole file comes, with a 200. Several ranges in one
request get the whole file too (outside merge), as from a host that knows
single ranges only. The ETag is nginx's,
"MTIME-SIZE" in hex, so a validator of this server is good at nginx too.
Every request is logged on standard error as
  MODE NAME range=[RANGE] if-range=[IF_RANGE] STATUS BODY_BYTES_SENT

Usage: range_server.py DIR PORT_FILE
Listens on a free port of 127.0.0.1 and writes the port number to PORT_FILE.
"""
import email.utils
import http.server
import os
import re
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/", 2)
        mode = parts[1] if len(parts) == 3 else ""
        name = parts[2] if len(parts) == 3 else ""
        limit = None
        if mode.startswith("cut-") and mode[4:].isdigit():
            limit = int(mode[4:])
        elif mode not in ("whole", "merge"):
            mode = ""
        path = os.path.join(self.server.root, name)
        if not mode or "/" in name or not os.path.isfile(path):
            self.log_line(mode, name, 404, 0)
            self.send_error(404)
            return
        with open(path, "rb") as source:
            body = source.read()
        status = os.stat(path)
        etag = '"%x-%x"' % (int(status.st_mtime), status.st_size)
        modified = email.utils.formatdate(int(status.st_mtime), usegmt=True)
        first, last = 0, len(body) - 1
        code = 200
        asked = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range", "")
        found = re.fullmatch(r"bytes=(\d+)-(\d*)", asked)
        several = re.fullmatch(r"bytes=\d+-\d+(,\d+-\d+)+", asked) if mode == "merge" else None
        if several and (not if_range or if_range in (etag, modified)):
            bounds = [[int(n) for n in one.split("-")] for one in asked[6:].split(",")]
            first = min(b[0] for b in bounds)
            last = min(max(b[1] for b in bounds), len(body) - 1)
            code = 206
        elif found and (not if_range or if_range in (etag, modified)):
            first = int(found.group(1))
            if found.group(2):
                last = min(int(found.group(2)), len(body) - 1)
            if first > last:
                self.log_line(mode, name, 416, 0)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(body))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            code = 206
        piece = body[first:last + 1]
        self.send_response(code)
        self.send_header("Content-Type", "application/zip")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))
        self.send_header("Content-Length", str(len(piece)))
        if limit is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
            piece = piece[:limit]
        self.end_headers()
        self.wfile.write(piece)
        self.wfile.flush()
        self.log_line(mode, name, code, len(piece))

    def log_line(self, mode, name, code, sent):
        sys.stderr.write("%s %s range=[%s] if-range=[%s] %d %d\n" % (
            mode, name, self.headers.get("Range", ""), self.headers.get("If-Range", ""), code, sent))
        sys.stderr.flush()

    def log_message(self, format, *args):
        pass


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: range_server.py DIR PORT_FILE\n")
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = sys.argv[1]
    with open(sys.argv[2] + ".part", "w") as port_file:
        port_file.write("%d\n" % server.server_address[1])
    os.rename(sys.argv[2] + ".part", sys.argv[2])
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
