#!/usr/bin/env python3
"""Writes geoip.dat and geosite.dat in the format Xray reads: the protobuf messages GeoIPList and
GeoSiteList of xray-core's app/router/config.proto. The messages are small, so the wire format is
written by hand and nothing but Python's standard library is needed.

    geodat geoip -o geoip.dat [-ranges FILE.csv]... [-countries RU,BY] [NAME=FILE]...
        NAME=FILE   list NAME from FILE: one CIDR or address a line, '#' starts a comment
        -ranges     CSV lines "first,last,CC" (IPv4 or IPv6); -countries picks the CCs to keep,
                    each becoming a list of that name
    geodat geosite -o geosite.dat DIR
        DIR holds one file a list in domain-list-community syntax: "domain:", "full:",
        "keyword:", "regexp:" (no prefix means domain), "include:NAME", "@attr" tags
    geodat list FILE.dat          names and entry counts
    geodat show FILE.dat NAME     the entries of one list

List names are stored upper-case: Xray upper-cases "geoip:ru" to RU before it looks the list up,
and finds it by a byte compare of the first field, so that field must come first.
"""

import argparse
import csv
import ipaddress
import os
import sys
from pathlib import Path


class GeodatError(Exception):
    pass


# ---------------------------------------------------------------- protobuf wire format

def uvarint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def varint_field(number, value):
    # proto3 leaves out default values.
    return b"" if value == 0 else uvarint(number << 3) + uvarint(value)


def bytes_field(number, value):
    return uvarint(number << 3 | 2) + uvarint(len(value)) + value


def string_field(number, text):
    return bytes_field(number, text.encode())


def entry_field(name, entry):
    """One list as field 1 of the top-level message."""
    # Xray's lookup reads the name's length as a single byte.
    if not 1 <= len(name.encode()) <= 127:
        raise GeodatError(f"list name {name!r} must be 1..127 bytes")
    return bytes_field(1, entry)


def read_uvarint(data, at):
    value = shift = 0
    for i in range(10):
        if at + i >= len(data):
            break
        byte = data[at + i]
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at + i + 1
        shift += 7
    raise GeodatError("bad varint")


def fields(data):
    """The fields of a message: (number, value), value an int or bytes."""
    at = 0
    while at < len(data):
        key, at = read_uvarint(data, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = read_uvarint(data, at)
        elif kind == 2:
            length, at = read_uvarint(data, at)
            if len(data) - at < length:
                raise GeodatError("truncated field")
            value, at = data[at:at + length], at + length
        else:
            raise GeodatError(f"unexpected wire type {kind}")
        yield number, value


def write_file(path, data):
    """Replaces path atomically, so a reader never sees half a file."""
    tmp = f"{path}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


# ---------------------------------------------------------------- geoip

def unmapped(address):
    return address.ipv4_mapped or address if address.version == 6 else address


def parse_cidr(text):
    """An inclusive range (first, last) of one family from an address or a prefix."""
    if "/" not in text:
        address = unmapped(ipaddress.ip_address(text))
        return address, address
    network = ipaddress.ip_network(text, strict=False)
    if network.version == 6 and network.network_address.ipv4_mapped is not None:
        raise GeodatError(f"{text}: write IPv4 prefixes as a.b.c.d/n")
    return network.network_address, network.broadcast_address


def read_cidr_file(path):
    ranges = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            try:
                ranges.append(parse_cidr(line))
            except ValueError as e:
                raise GeodatError(f"{path}:{number}: {e}") from e
    return ranges


def read_ranges_csv(path, wanted, lists):
    with open(path, newline="", encoding="utf-8") as f:
        for record in csv.reader(f):
            if len(record) < 3:
                continue
            country = record[2].strip().upper()
            if country not in wanted:
                continue
            try:
                first = ipaddress.ip_address(record[0].strip())
                last = ipaddress.ip_address(record[1].strip())
            except ValueError:
                first = last = None
            if first is None or first.version != last.version or last < first:
                raise GeodatError(f"{path}: bad range {','.join(record)!r}")
            lists.setdefault(country, []).append((unmapped(first), unmapped(last)))


def merge_ranges(ranges):
    """Sorted, with overlapping or adjacent ranges of one family joined."""
    merged = []
    for first, last in sorted(ranges, key=lambda r: (r[0].version, r[0])):
        if merged and merged[-1][0].version == first.version and \
                int(first) <= int(merged[-1][1]) + 1:
            if merged[-1][1] < last:
                merged[-1] = (merged[-1][0], last)
            continue
        merged.append((first, last))
    return merged


def ranges_to_prefixes(ranges):
    """The fewest prefixes that cover each range exactly."""
    return [p for first, last in ranges for p in ipaddress.summarize_address_range(first, last)]


def cmd_geoip(args):
    parser = argparse.ArgumentParser(prog="geodat geoip")
    parser.add_argument("-o", default="geoip.dat", help="output file")
    parser.add_argument("-countries", default="",
                        help="comma-separated country codes to take from -ranges")
    parser.add_argument("-ranges", action="append", default=[],
                        help="CSV file of first,last,CC lines (repeatable)")
    parser.add_argument("lists", nargs="*", metavar="NAME=FILE")
    options = parser.parse_args(args)

    lists = {}
    if options.ranges:
        wanted = {c.strip().upper() for c in options.countries.split(",") if c.strip()}
        if not wanted:
            raise GeodatError("-ranges needs -countries")
        for path in options.ranges:
            read_ranges_csv(path, wanted, lists)
        for country in sorted(wanted):
            if not lists.get(country):
                raise GeodatError(f"no ranges for country {country} in {options.ranges}")
    for argument in options.lists:
        name, _, path = argument.partition("=")
        if not name or not path:
            raise GeodatError(f"want NAME=FILE, got {argument!r}")
        lists.setdefault(name.upper(), []).extend(read_cidr_file(path))
    if not lists:
        raise GeodatError("no lists given")

    out = bytearray()
    for name in sorted(lists):
        entry = string_field(1, name)  # country_code
        for prefix in ranges_to_prefixes(merge_ranges(lists[name])):
            cidr = bytes_field(1, prefix.network_address.packed) + varint_field(2, prefix.prefixlen)
            entry += bytes_field(2, cidr)
        out += entry_field(name, entry)
    write_file(options.o, bytes(out))


# ---------------------------------------------------------------- geosite

# Domain.Type of xray-core's router config.
TYPES = {"keyword": 0, "regexp": 1, "domain": 2, "full": 3}
KINDS = {number: kind for kind, number in TYPES.items()}


def read_site_file(path):
    """The list's domains, (type, value, attrs), and its includes, (name, must, must_not)."""
    domains, includes = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind, colon, value = words[0].partition(":")
            if not colon:
                kind, value = "domain", words[0]
            attrs = []
            for word in words[1:]:
                if not word.startswith("@") or len(word) < 2:
                    raise GeodatError(f"{path}:{number}: unexpected {word!r}")
                attrs.append(word[1:].lower())
            if kind == "include":
                includes.append((value.lower(), [a for a in attrs if not a.startswith("-")],
                                 [a[1:] for a in attrs if a.startswith("-")]))
                continue
            if kind not in TYPES:
                raise GeodatError(f"{path}:{number}: unknown type {kind!r}")
            # Case matters in a pattern.
            value = value if kind == "regexp" else value.lower()
            if not value:
                raise GeodatError(f"{path}:{number}: empty value")
            domains.append((TYPES[kind], value, tuple(attrs)))
    return domains, includes


def read_site_dir(directory):
    lists = {}
    for path in sorted(Path(directory).iterdir()):
        if path.is_file() and not path.is_symlink() and not path.name.startswith("."):
            lists[path.name.lower()] = read_site_file(path)
    if not lists:
        raise GeodatError(f"{directory}: no lists")
    return lists


def resolve(lists, name, seen=()):
    """The domains of a list with its includes expanded, without duplicates."""
    if name not in lists:
        raise GeodatError(f"include of unknown list {name!r}")
    if name in seen:
        raise GeodatError(f"include cycle through {name!r}")
    domains, includes = lists[name]
    out = list(domains)
    for included, must, must_not in includes:
        for domain in resolve(lists, included, (*seen, name)):
            attrs = domain[2]
            if all(a in attrs for a in must) and not any(a in attrs for a in must_not):
                out.append(domain)
    return list(dict.fromkeys(out))


def cmd_geosite(args):
    parser = argparse.ArgumentParser(prog="geodat geosite")
    parser.add_argument("-o", default="geosite.dat", help="output file")
    parser.add_argument("directory")
    options = parser.parse_args(args)
    lists = read_site_dir(options.directory)
    out = bytearray()
    for name in sorted(lists):
        entry = string_field(1, name.upper())
        for kind, value, attrs in resolve(lists, name):
            domain = varint_field(1, kind) + string_field(2, value)
            for attr in attrs:
                domain += bytes_field(3, string_field(1, attr) + varint_field(2, 1))  # bool: true
            entry += bytes_field(2, domain)
        out += entry_field(name.upper(), entry)
    write_file(options.o, bytes(out))


# ---------------------------------------------------------------- list / show

def read_dat(path):
    """The lists of a .dat: (name, items), items the CIDR or Domain messages."""
    with open(path, "rb") as f:
        data = f.read()
    lists = []
    try:
        for number, value in fields(data):
            if number != 1 or not isinstance(value, bytes):
                raise GeodatError(f"unexpected top-level field {number}")
            name, items = "", []
            for inner, item in fields(value):
                if inner == 1 and isinstance(item, bytes):
                    name = item.decode()
                elif inner == 2 and isinstance(item, bytes):
                    items.append(item)
            lists.append((name, items))
    except GeodatError as e:
        raise GeodatError(f"{path}: {e}") from e
    return lists


def describe(message):
    """A CIDR message as a prefix, a Domain message as "type:value @attrs"."""
    # CIDR is {bytes ip = 1; uint32 prefix = 2}, Domain is {Type type = 1; string value = 2; ...}.
    ip, bits, kind, value, attrs, is_cidr = b"", 0, 0, "", [], False
    for number, item in fields(message):
        if number == 1 and isinstance(item, bytes):
            ip, is_cidr = item, True
        elif number == 1:
            kind = item
        elif number == 2 and not isinstance(item, bytes):
            bits, is_cidr = item, True
        elif number == 2:
            value = item.decode()
        elif number == 3:
            attrs += ["@" + a.decode() for n, a in fields(item) if n == 1]
    if is_cidr:
        if len(ip) not in (4, 16):
            raise GeodatError(f"bad address of {len(ip)} bytes")
        return f"{ipaddress.ip_address(ip)}/{bits}"
    return f"{KINDS.get(kind, '')}:{value} {' '.join(attrs)}".strip()


def cmd_list(args):
    if len(args) != 1:
        usage()
    for name, items in read_dat(args[0]):
        print(f"{name}\t{len(items)}")


def cmd_show(args):
    if len(args) != 2:
        usage()
    wanted = args[1].upper()
    for name, items in read_dat(args[0]):
        if name == wanted:
            for item in items:
                print(describe(item))
            return
    raise GeodatError(f"no list {wanted} in {args[0]}")


def usage():
    print("""usage:
  geodat geoip -o OUT [-ranges CSV]... [-countries CC,..] [NAME=FILE]...
  geodat geosite -o OUT DIR
  geodat list FILE
  geodat show FILE NAME""", file=sys.stderr)
    sys.exit(2)


def main(argv):
    commands = {"geoip": cmd_geoip, "geosite": cmd_geosite, "list": cmd_list, "show": cmd_show}
    if len(argv) < 2 or argv[1] not in commands:
        usage()
    try:
        commands[argv[1]](argv[2:])
    except (GeodatError, OSError, UnicodeDecodeError, csv.Error) as e:
        print(f"geodat: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
