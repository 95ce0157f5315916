#!/usr/bin/env python3
"""A static host that honours Range and If-Range, and cuts its replies short.

Serves the files of DIR as /MODE/NAME, where MODE is one of
  whole     every byte of the reply
  cut-K     at most K bytes of each reply's body, then the connection closes
            (the headers still announce the full length), as a broken line does
  merge     several ranges in one request get one 206 from the first range's
            start to the last one's end, as a server that joins ranges does
  sign-K    a redirect (302) to a new pre-signed link for NAME,
            /signed-N-K/NAME?X-Amz-Signature=N, N counting the links made
  signed-N-K  NAME as whole does, for K requests of link N; then 403, as a
            bucket answers a pre-signed link past its time
  site      every file below DIR (NAME may hold folders), so that a whole
            release site is served and the update server is .../site; each
            reply follows the control file (below) as it reads when the
            request comes
A request with "Range: bytes=A-" or "bytes=A-B" gets a 206 with that range,
unless it also sent an If-Range that is not the file's current ETag or
Last-Modified: then the whole file comes, with a 200. Several ranges in one
request get the whole file too (outside merge), as from a host that knows
single ranges only. The ETag is nginx's,
"MTIME-SIZE" in hex, so a validator of this server is good at nginx too.
Every request is logged on standard error as
  MODE NAME range=[RANGE] if-range=[IF_RANGE] STATUS BODY_BYTES_SENT

The control file of the site mode (PORT_FILE.control, missing: no faults)
holds words that act on the replies of .zip files, in the order they come:
  cut-at:N     a reply whose body covers byte N of the file ends before it
               (the connection closes); the word is used up
  hold-at:N    a reply whose body covers byte N sends the bytes before it,
               logs "holding NAME at N", then keeps the connection open and
               silent for a minute; used up
  short-at:N   as cut-at, but the reply's Content-Length is the bytes it
               sends, so that only its Content-Range tells that it is short
  trickle:R    every reply's body is sent at R bytes a second, in a fiftieth
               of that every fiftieth of a second (not used up)
  no-range     Range and If-Range are ignored: every reply is a 200 with the
               whole file
The test writes the file anew (rename) between updates; used-up words are
dropped from it by the server.

Usage: range_server.py DIR PORT_FILE
Listens on a free port of 127.0.0.1 and writes the port number to PORT_FILE.
"""
import email.utils
import http.server
import os
import re
import sys
import threading
import time

from loopback_server import serve_on_loopback

control_lock = threading.Lock()
links_lock = threading.Lock()
links = {"made": 0, "used": {}}


def take_fault(control, first, last):
    """The first cut-at, short-at or hold-at word of the control file that lies
    in [first, last], used up; ("", 0) when none. Also whether Range is ignored."""
    with control_lock:
        try:
            with open(control) as f:
                words = f.read().split()
        except OSError:
            return "", 0, False
        no_range = "no-range" in words
        for i, word in enumerate(words):
            kind, _, at = word.partition(":")
            if kind in ("cut-at", "short-at", "hold-at") and at.isdigit() and first < int(at) <= last:
                del words[i]
                with open(control + ".tmp", "w") as f:
                    f.write(" ".join(words) + "\n")
                os.rename(control + ".tmp", control)
                return kind, int(at), no_range
        return "", 0, no_range


def control_words(control):
    try:
        with open(control) as f:
            return f.read().split()
    except OSError:
        return []


def site_ignores_range(control):
    return "no-range" in control_words(control)


def trickle_rate(control):
    """The bytes a second of a trickle:R word, 0 when there is none."""
    for word in control_words(control):
        kind, _, rate = word.partition(":")
        if kind == "trickle" and rate.isdigit() and int(rate) > 0:
            return int(rate)
    return 0


def send_slowly(out, body, rate):
    """body at rate bytes a second; the bytes sent before the client went away.
    Fifty pieces a second, so that little is in flight when a client dies."""
    piece = max(1, rate // 50)
    sent = 0
    try:
        for at in range(0, len(body), piece):
            out.write(body[at:at + piece])
            out.flush()
            sent += len(body[at:at + piece])
            if sent < len(body):
                time.sleep(piece / rate)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return sent


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("?", 1)[0].split("/", 2)
        mode = parts[1] if len(parts) == 3 else ""
        name = parts[2] if len(parts) == 3 else ""
        limit = None
        logged = mode  # a signed link's requests are logged with their link
        signed = re.fullmatch(r"signed-(\d+)-(\d+)", mode)
        if re.fullmatch(r"sign-\d+", mode) and "/" not in name:
            with links_lock:
                links["made"] += 1
                made = links["made"]
            self.log_line(mode, name, 302, 0)
            self.send_response(302)
            self.send_header("Location", "/signed-%d-%s/%s?X-Amz-Signature=%d" % (made, mode[5:], name, made))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if signed:
            with links_lock:
                used = links["used"].get(signed.group(1), 0) + 1
                links["used"][signed.group(1)] = used
            if used > int(signed.group(2)):
                self.log_line(mode, name, 403, 0)
                self.send_error(403)
                return
            mode = "whole"
        if mode.startswith("cut-") and mode[4:].isdigit():
            limit = int(mode[4:])
        elif mode not in ("whole", "merge", "site"):
            mode = ""
        if not signed:
            logged = mode
        nested = mode == "site" and ".." not in name.split("/")
        path = os.path.join(self.server.root, name)
        if not mode or ("/" in name and not nested) or not os.path.isfile(path):
            self.log_line(logged, name, 404, 0)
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
        control = self.server.control
        if mode == "site" and site_ignores_range(control):
            asked = if_range = ""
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
                self.log_line(logged, name, 416, 0)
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
        fault, at, rate = "", 0, 0
        if mode == "site" and name.endswith(".zip"):
            fault, at, _ = take_fault(control, first, last)
            if fault:
                limit = at - first
            rate = trickle_rate(control)
        self.send_header("Content-Length", str(limit if fault == "short-at" else len(piece)))
        if limit is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
            piece = piece[:limit]
        self.end_headers()
        sent = len(piece)
        if rate:
            sent = send_slowly(self.wfile, piece, rate)
            if sent < len(piece):
                self.close_connection = True
        else:
            self.wfile.write(piece)
            self.wfile.flush()
        self.log_line(logged, name, code, sent)
        if fault == "hold-at":
            sys.stderr.write("holding %s at %d\n" % (name, at))
            sys.stderr.flush()
            time.sleep(60)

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
    serve_on_loopback(Handler, sys.argv[2], root=sys.argv[1], control=sys.argv[2] + ".control")
    return 0


if __name__ == "__main__":
    sys.exit(main())
