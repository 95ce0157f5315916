#!/usr/bin/python3
"""Reads a Windows shortcut (.lnk, the Shell Link Binary File Format) and prints
what Explorer would start: its target and its working folder, one per line as
"target<TAB>PATH" and "working_dir<TAB>PATH" (an empty PATH when it has none).
The installer tests use it to check the Start-menu shortcut without Windows.

Usage: read_shortcut.py FILE.lnk   (exit 1 when FILE is not a shell link)
"""
import struct
import sys

HEADER_SIZE = 0x4C
LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH, HAS_WORKING_DIR, \
    HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = (1 << bit for bit in range(8))
VOLUME_ID_AND_LOCAL_BASE_PATH = 1


def c_string(data, offset, unicode):
    """The NUL-terminated string at offset (UTF-16LE or the ANSI code page)."""
    if unicode:
        end = offset
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    end = data.index(b"\0", offset)
    return data[offset:end].decode("cp1252")


def read_link(data):
    if len(data) < HEADER_SIZE or struct.unpack_from("<I", data)[0] != HEADER_SIZE \
            or data[4:20] != LINK_CLSID:
        raise ValueError("not a shell link")
    flags = struct.unpack_from("<I", data, 20)[0]
    pos = HEADER_SIZE
    if flags & HAS_ID_LIST:
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    target = ""
    if flags & HAS_LINK_INFO:
        info = data[pos:pos + struct.unpack_from("<I", data, pos)[0]]
        header_size, info_flags, _, base_offset, _, suffix_offset = struct.unpack_from("<6I", info, 4)
        if info_flags & VOLUME_ID_AND_LOCAL_BASE_PATH:
            if header_size >= 0x24:   # the Unicode copies of both paths follow
                base_u, suffix_u = struct.unpack_from("<2I", info, 0x1C)
                target = c_string(info, base_u, True) + c_string(info, suffix_u, True)
            else:
                target = c_string(info, base_offset, False) + c_string(info, suffix_offset, False)
        pos += len(info)
    # StringData: counted strings, each present when its flag is set, in this order.
    strings = {}
    unit = 2 if flags & IS_UNICODE else 1
    for flag, name in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative_path"),
                       (HAS_WORKING_DIR, "working_dir"), (HAS_ARGUMENTS, "arguments"),
                       (HAS_ICON_LOCATION, "icon_location")):
        if flags & flag:
            count = struct.unpack_from("<H", data, pos)[0]
            raw = data[pos + 2:pos + 2 + count * unit]
            # Some writers count the terminating NUL too.
            strings[name] = raw.decode("utf-16-le" if unit == 2 else "cp1252").rstrip("\0")
            pos += 2 + count * unit
    return target, strings.get("working_dir", "")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as handle:
            target, working_dir = read_link(handle.read())
    except (OSError, ValueError, struct.error, IndexError) as error:
        print(f"read_shortcut: {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    print(f"target\t{target}")
    print(f"working_dir\t{working_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
