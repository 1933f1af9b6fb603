#!/usr/bin/env python3
"""Prints the Go build information of an ELF program or library, as `go version -m` does:

    FILE: go1.24.4
    	path	github.com/example/cmd
    	mod	github.com/example	v1.2.3	h1:...
    	dep	...
    	build	vcs.modified=false

It reads the .go.buildinfo section that Go 1.18 and later write (version and module text kept
inline), so the prebuilt programs can be checked where no Go is installed. Exits 1 when the file
has no such information.
"""

import struct
import sys

MAGIC = b"\xff Go buildinf:"
FLAG_INLINE = 0x2
# The module text is framed by 16 bytes on each side.
FRAME = 16


def find_section(data, wanted):
    if data[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        (shoff,) = struct.unpack_from(order + "Q", data, 0x28)
        entsize, count, names = struct.unpack_from(order + "HHH", data, 0x3A)
        layout = order + "IIQQQQ"
    else:
        (shoff,) = struct.unpack_from(order + "I", data, 0x20)
        entsize, count, names = struct.unpack_from(order + "HHH", data, 0x2E)
        layout = order + "IIIIII"
    headers = [struct.unpack_from(layout, data, shoff + i * entsize) for i in range(count)]
    strings = headers[names][4]
    for name, kind, _flags, _addr, offset, size in headers:
        end = data.index(b"\0", strings + name)
        if data[strings + name:end] == wanted and kind != 8:  # 8: SHT_NOBITS
            return data[offset:offset + size]
    return None


def uvarint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def build_info(path):
    with open(path, "rb") as f:
        data = f.read()
    info = find_section(data, b".go.buildinfo")
    if info is None or not info.startswith(MAGIC):
        raise ValueError("no Go build information")
    if not info[15] & FLAG_INLINE:
        raise ValueError("Go build information of a release before Go 1.18")
    length, at = uvarint(info, 32)
    version = info[at:at + length].decode()
    length, at = uvarint(info, at + length)
    modules = info[at:at + length]
    # As debug/buildinfo: the text counts only when framed and ending in a newline.
    if len(modules) >= 2 * FRAME + 1 and modules[-FRAME - 1:-FRAME] == b"\n":
        modules = modules[FRAME:-FRAME]
    else:
        modules = b""
    return version, modules.decode()


def main():
    if len(sys.argv) != 2:
        print("usage: go_buildinfo.py FILE", file=sys.stderr)
        return 2
    try:
        version, modules = build_info(sys.argv[1])
    except (OSError, ValueError, IndexError, struct.error) as e:
        print(f"{sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    print(f"{sys.argv[1]}: {version}")
    for line in modules.splitlines():
        print("\t" + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
