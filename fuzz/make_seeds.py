#!/usr/bin/env python3
"""Writes the binary seed inputs of the fuzz targets into seeds/: scripted
replies for the download client, small zip archives for extract_archive,
archives signed with minisign for the signature check, together with the
public key they were signed with (seeds/signature_key.pub), and version
records and key statements signed with minisign for the record check (with
seeds/record_key.pub), and kept and new archives for the delta planner.
The text seeds beside them are written by hand.

Run it again only to change the seeds: each run makes a new key pair, whose
secret half is thrown away. Needs python3 and minisign."""
import io
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
FIXED_TIME = (2024, 5, 1, 12, 0, 0)


def entry(name, data=b"", mode=None, directory=False, link=False, stored=False, dos_dir=False):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.create_system = 3  # Unix
    if link:
        info.external_attr = (0o120777 << 16)
    elif directory:
        info.external_attr = ((0o040000 | (mode if mode is not None else 0o755)) << 16) | 0x10
    else:
        info.external_attr = ((0o100000 | mode) << 16) if mode is not None else 0
    if dos_dir:
        info.create_system = 0
        info.external_attr = 0x10
    info.compress_type = zipfile.ZIP_STORED if stored or directory else zipfile.ZIP_DEFLATED
    return info, data


def zip_bytes(entries, comment=b""):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for info, data in entries:
            archive.writestr(info, data)
        archive.comment = comment
    return buffer.getvalue()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


def archive_seeds():
    exe = b"MZ\x90\x00\x03 Vintrel build\r\n" + b"x" * 200
    seeds = {
        "release.zip": [entry("Vintrel.exe", exe, 0o755), entry("data/", directory=True),
                        entry("data/readme.txt", b"sample data\n", 0o644)],
        "modes.zip": [entry("locked/", directory=True, mode=0o500), entry("locked/inner.txt", b"in a locked folder\n"),
                      entry("private/", directory=True, mode=0o600), entry("private/key.txt", b"k\n", 0o400),
                      entry("none/", directory=True, mode=0)],
        "stored.zip": [entry("a.txt", b"stored text\n", stored=True), entry("b/c/d.txt", b"deep\n", stored=True)],
        "link.zip": [entry("plug", b"../outside", link=True), entry("plug/pwned.txt", b"through the link\n")],
        "names.zip": [entry("dir\\win.txt", b"backslash\n"), entry("/abs.txt", b"absolute\n"),
                      entry("./dot/x.txt", b"dot\n"), entry("doswin", dos_dir=True), entry("empty.txt", b"")],
        "climb.zip": [entry("ok.txt", b"ok\n"), entry("../escape.txt", b"climbs out\n")],
        "type_change.zip": [entry("plugins", b"a file\n"), entry("plugins/x.dll", b"now a folder\n")],
    }
    for name, entries in seeds.items():
        write(os.path.join(SEEDS, "extract", name), zip_bytes(entries))


def transfer_reply(flags, pieces):
    """A fuzz_transfer_reply input: a flags byte (1: ask for gzip and deflate,
    2: cap the body at 4 KiB), then the reply, which the scripted server sends
    in pieces, each behind a byte that gives its length (0: a pause)."""
    out = bytes([flags])
    for piece in pieces:
        if piece is None:
            out += bytes([0])
            continue
        while piece:
            out += bytes([min(len(piece), 255)]) + piece[:255]
            piece = piece[255:]
    return out


def http_seeds():
    ok = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
    body = b'{"version":"1.4.2"}'
    gz = gzip.compress(body, mtime=0)
    seeds = {
        "ok_one_piece": (2, [ok + body]),
        "ok_status_split": (2, [b"HTTP/1.0 200", None, b" OK\r\n\r\n" + body]),
        "http11_length": (0, [b"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 19\r\n\r\n" + body]),
        "short_of_length": (0, [b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + body]),
        "chunked": (2, [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"]),
        "gzip": (3, [b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz]),
        "redirect": (0, [b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n"]),
        "not_modified": (0, [b"HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n"]),
        "not_found": (0, [b"HTTP/1.0 404 Not Found\r\nX-Note: 200 OK\r\n\r\nmissing"]),
        "no_blank_line": (0, [b"HTTP/1.0 200 OK\r\nServer: x\r\n"]),
        "garbage": (0, [b"SSH-2.0-OpenSSH_9.2\r\n"]),
        "over_the_cap": (2, [ok] + [b"0" * 250] * 17),
    }
    for name, (flags, pieces) in seeds.items():
        write(os.path.join(SEEDS, "transfer_reply", name), transfer_reply(flags, pieces))


def signed(workdir, unsigned, trusted_comment, legacy=False, crlf=False):
    """The archive with a minisign signature of its comment-less form in its comment."""
    archive = os.path.join(workdir, "release.zip")
    write(archive, unsigned)
    command = ["minisign", "-S", "-s", os.path.join(workdir, "key"), "-m", archive, "-t", trusted_comment]
    if legacy:
        command.append("-l")
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    with open(archive + ".minisig", "rb") as file:
        signature = file.read()
    os.remove(archive + ".minisig")
    if crlf:
        signature = signature.replace(b"\n", b"\r\n")
    assert unsigned[-22:-18] == b"PK\x05\x06" and unsigned[-2:] == b"\x00\x00"
    return unsigned[:-2] + len(signature).to_bytes(2, "little") + signature


def signature_seeds():
    workdir = tempfile.mkdtemp()
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(workdir, "key.pub"), "-s",
                        os.path.join(workdir, "key")], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(workdir, "key.pub"), os.path.join(SEEDS, "signature_key.pub"))
        unsigned = zip_bytes([entry("Vintrel.exe", b"MZ build 1.2.3\n", 0o755),
                              entry("data/readme.txt", b"sample data\n")])
        seeds = {
            "good.zip": signed(workdir, unsigned, "app:Vintrel version:1.2.3"),
            "extra_tokens.zip": signed(workdir, unsigned, "timestamp:1700000000 app:Vintrel version:1.2.3 file:r.zip"),
            "crlf.zip": signed(workdir, unsigned, "app:Vintrel version:1.2.3", crlf=True),
            "legacy.zip": signed(workdir, unsigned, "app:Vintrel version:1.2.3", legacy=True),
            "other_version.zip": signed(workdir, unsigned, "app:Vintrel version:1.2.4"),
            "other_app.zip": signed(workdir, unsigned, "app:Other version:1.2.3"),
            "unsigned.zip": unsigned,
        }
        for name, data in seeds.items():
            write(os.path.join(SEEDS, "signature", name), data)
    finally:
        shutil.rmtree(workdir)


def minisign_detached(workdir, message, trusted_comment):
    """The stock minisign's signature file (prehashed) over message."""
    path = os.path.join(workdir, "message")
    write(path, message)
    subprocess.run(["minisign", "-S", "-s", os.path.join(workdir, "key"), "-m", path, "-t", trusted_comment],
                   check=True, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as file:
        signature = file.read()
    os.remove(path + ".minisig")
    return signature


def record_seeds():
    """Each seed is a record (or a version file, or an api/get_keys file), a NUL
    byte, then the record's signature file. fuzz_record checks records at
    2027-01-01T01:00:00Z, an hour after these were published."""
    workdir = tempfile.mkdtemp()
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(workdir, "key.pub"), "-s",
                        os.path.join(workdir, "key")], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(workdir, "key.pub"), os.path.join(SEEDS, "record_key.pub"))
        with open(os.path.join(workdir, "key.pub")) as file:
            public_line = file.read().splitlines()[1]

        def record(version="1.4.3", channel="stable", rollout=100, tail=""):
            return ('{"version":"%s","app":"Vintrel","channel":"%s","archive":"releases/Vintrel-%s.zip",'
                    '"size":5,"blake2b":"%s","published":"2027-01-01T00:00:00Z",'
                    '"expires":"2027-01-15T00:00:00Z","rollout":%d%s}\n'
                    % (version, channel, version, "ab" * 64, rollout, tail)).encode()

        def signed_record(text, comment="timestamp:1798761600 file:get_version"):
            return text + b"\0" + minisign_detached(workdir, text, comment)

        # A statement, signed by the seed key, that teaches a second key and retires the seed key.
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(workdir, "next.pub"), "-s",
                        os.path.join(workdir, "next")], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(workdir, "next.pub")) as file:
            next_line = file.read().splitlines()[1]
        statement = ('{"statement":"trust-key","key":"%s","revoke":"%s","published":"2027-01-01T00:00:00Z"}'
                     % (next_line, public_line)).encode()
        seeds = {
            "good": signed_record(record()),
            "pre_release": signed_record(record("1.5.0-beta.1", "beta", 10)),
            "fourth_number": signed_record(record("1.4.3.7", rollout=0, tail=',"notes":["a",{"b":null}]')),
            "crlf_signature": record() + b"\0" + minisign_detached(workdir, record(), "x").replace(b"\n", b"\r\n"),
            "unsigned": record(),
            "plain_version_file": b'{"version":"1.4.2"}',
            "bom_version_file": b'\xef\xbb\xbf { "app": "Vintrel", "version" : "1.4.2" }\r\n',
            "key_statements": statement + b"\n" + minisign_detached(workdir, statement, "x"),
        }
        for name, data in seeds.items():
            write(os.path.join(SEEDS, "record", name), data)
    finally:
        shutil.rmtree(workdir)


def zip_delta_seeds():
    """The delta planner's inputs: a selector byte, then one archive used as
    both the kept and the new one (odd), or the kept archive's length in four
    bytes, the kept archive and the new one (even)."""
    files = [entry("Vintrel.exe", b"MZ" + b"program " * 300, 0o755), entry("data/", directory=True),
             entry("data/a.txt", b"sample data\n" * 40, 0o644), entry("data/b.bin", bytes(range(256)) * 4, 0o644)]
    kept = zip_bytes(files, b"untrusted comment: kept")
    changed = zip_bytes(files[:2] + [entry("data/a.txt", b"other data\n" * 50, 0o644)] + files[3:], b"comment")
    stored = zip_bytes([entry("a", b"x" * 100, stored=True), entry("b", b"y" * 100, stored=True)])
    seeds = {
        "same.bin": b"\x01" + kept,
        "changed.bin": b"\x00" + len(kept).to_bytes(4, "little") + kept + changed,
        "stored.bin": b"\x00" + len(stored).to_bytes(4, "little") + stored + stored,
    }
    for name, data in seeds.items():
        write(os.path.join(SEEDS, "zip_delta", name), data)


if __name__ == "__main__":
    # Names of groups (http, archive, signature, record, zip_delta) as arguments write only those.
    groups = sys.argv[1:] or ["http", "archive", "signature", "record", "zip_delta"]
    if ("signature" in groups or "record" in groups) and not shutil.which("minisign"):
        sys.exit("make_seeds: minisign is needed")
    for group in groups:
        {"http": http_seeds, "archive": archive_seeds, "signature": signature_seeds,
         "record": record_seeds, "zip_delta": zip_delta_seeds}[group]()
