#!/usr/bin/env python3
"""Tests of geodat: the files it writes, read back as Xray reads them."""

import ipaddress
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import geodat  # noqa: E402


def run(*args):
    return subprocess.run([sys.executable, str(HERE / "geodat.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def xray_find(dat, code):
    """How Xray picks one list out of a .dat without decoding the rest: the list's name must be
    its first field, with a one-byte length."""
    code = code.encode()
    while dat:
        length, at = geodat.read_uvarint(dat, 1)
        body = dat[at:at + length]
        if len(body) >= 2 + len(code) and body[1] == len(code) and body[2:2 + len(code)] == code:
            return body
        dat = dat[at + length:]
    return None


def listed(path):
    """Every entry of a .dat as "NAME entry"."""
    return [f"{name} {geodat.describe(item)}" for name, items in geodat.read_dat(path)
            for item in items]


class GeodatTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        return path

    def test_ranges_become_fewest_prefixes(self):
        def prefixes(*lines):
            ranges = []
            for line in lines:
                first, dash, last = line.partition("-")
                ranges.append((ipaddress.ip_address(first), ipaddress.ip_address(last)) if dash
                              else geodat.parse_cidr(line))
            return [str(p) for p in geodat.ranges_to_prefixes(geodat.merge_ranges(ranges))]

        cases = [
            (["10.0.0.0-10.0.0.255"], ["10.0.0.0/24"]),
            (["10.0.0.1-10.0.0.6"], ["10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"]),
            # Adjacent and overlapping inputs merge; a host inside a block disappears.
            (["10.0.1.0/24", "10.0.0.0/24", "10.0.0.7"], ["10.0.0.0/23"]),
            (["224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"], ["224.0.0.0/3"]),
            (["0.0.0.0-255.255.255.255"], ["0.0.0.0/0"]),
            (["2001:db8::-2001:db8::ffff", "::1"], ["::1/128", "2001:db8::/112"]),
            # Families never merge, even where the numbers would.
            (["::ffff:ffff/128", "0.0.0.0/8"], ["0.0.0.0/8", "::ffff:ffff/128"]),
            # A mapped address is the IPv4 one; a host part under a prefix is dropped.
            (["::ffff:10.0.0.1", "10.0.0.0/31"], ["10.0.0.0/31"]),
            (["10.0.0.9/24"], ["10.0.0.0/24"]),
        ]
        for lines, want in cases:
            with self.subTest(lines=lines):
                self.assertEqual(prefixes(*lines), want)
        with self.assertRaises(geodat.GeodatError):
            geodat.parse_cidr("::ffff:10.0.0.0/104")

    def test_geoip_file(self):
        private = self.write("private.txt", "# test ranges left out\n192.168.0.0/16\nfc00::/7 # ula\n")
        ranges = self.write("ranges.csv",
                            "1.0.0.0,1.0.0.255,AU\n5.8.0.0,5.8.7.255,RU\n2a00::,2a00::ffff,ru\n")
        out = self.dir / "geoip.dat"
        result = run("geoip", "-o", out, "-ranges", ranges, "-countries", "ru", f"private={private}")
        self.assertEqual(result.returncode, 0, result.stderr)
        dat = out.read_bytes()
        for name, _ in geodat.read_dat(out):
            self.assertIsNotNone(xray_find(dat, name), name)
        self.assertEqual(listed(out), ["PRIVATE 192.168.0.0/16", "PRIVATE fc00::/7",
                                       "RU 5.8.0.0/21", "RU 2a00::/112"])
        self.assertIsNone(xray_find(dat, "AU"), "AU was not asked for")
        self.assertEqual(run("list", out).stdout, "PRIVATE\t2\nRU\t2\n")
        self.assertEqual(run("show", out, "ru").stdout, "5.8.0.0/21\n2a00::/112\n")

    def test_geoip_refuses(self):
        ranges = self.write("ranges.csv", "5.8.0.0,5.8.7.255,RU\n")
        bad_line = self.write("bad.txt", "10.0.0.0/8\nnot an address\n")
        cases = {
            "no lists": [],
            "ranges without countries": ["-ranges", ranges],
            "a country without ranges": ["-ranges", ranges, "-countries", "RU,BY"],
            "a bad range": ["-ranges", self.write("bad.csv", "5.8.7.255,5.8.0.0,RU\n"),
                            "-countries", "RU"],
            "mixed families": ["-ranges", self.write("mixed.csv", "5.8.0.0,2a00::,RU\n"),
                               "-countries", "RU"],
            "a bad line": [f"x={bad_line}"],
            "no file name": ["x="],
            "a missing file": [f"x={self.dir / 'missing.txt'}"],
        }
        for what, args in cases.items():
            with self.subTest(what):
                result = run("geoip", "-o", self.dir / "out.dat", *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("geodat: "), result.stderr)
        self.assertFalse((self.dir / "out.dat").exists())

    def test_geosite_includes_and_attributes(self):
        self.write("lists/yandex", "yandex.ru\nfull:mc.yandex.ru @ads\nregexp:^Ya\\d+$\n")
        self.write("lists/category-ru", "domain:RU\ninclude:yandex\nkeyword:sber\n")
        self.write("lists/category-ads-all", "include:yandex @ads\n")
        self.write("lists/no-ads", "include:yandex @-ads # all but the ads\n")
        self.write("lists/.hidden", "unknown:x\n")
        out = self.dir / "geosite.dat"
        result = run("geosite", "-o", out, self.dir / "lists")
        self.assertEqual(result.returncode, 0, result.stderr)
        got = {}
        for name, items in geodat.read_dat(out):
            got[name] = [geodat.describe(item) for item in items]
            self.assertIsNotNone(xray_find(out.read_bytes(), name), name)
        self.assertEqual(got, {
            "CATEGORY-ADS-ALL": ["full:mc.yandex.ru @ads"],
            "CATEGORY-RU": ["domain:ru", "keyword:sber", "domain:yandex.ru",
                            "full:mc.yandex.ru @ads", r"regexp:^Ya\d+$"],
            "NO-ADS": ["domain:yandex.ru", r"regexp:^Ya\d+$"],
            "YANDEX": ["domain:yandex.ru", "full:mc.yandex.ru @ads", r"regexp:^Ya\d+$"],
        })

    def test_geosite_refuses(self):
        cases = {
            "a cycle": {"a": "include:b\n", "b": "include:a\n"},
            "an unknown include": {"a": "include:nope\n"},
            "an unknown type": {"a": "suffix:example.com\n"},
            "a word that is no attribute": {"a": "example.com ads\n"},
            "an empty value": {"a": "full:\n"},
        }
        for what, files in cases.items():
            with self.subTest(what):
                lists = self.dir / what.replace(" ", "-")
                for name, text in files.items():
                    self.write(f"{lists.name}/{name}", text)
                result = run("geosite", "-o", self.dir / "x.dat", lists)
                self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(run("geosite", "-o", self.dir / "x.dat", self.dir / "missing").returncode, 1)

    def test_wire_format(self):
        # GeoIPList{entry: [GeoIP{country_code: "X", cidr: [CIDR{ip: 10.0.0.0, prefix: 8}]}]}
        cidr = geodat.bytes_field(1, bytes([10, 0, 0, 0])) + geodat.varint_field(2, 8)
        entry = geodat.string_field(1, "X") + geodat.bytes_field(2, cidr)
        self.assertEqual(geodat.entry_field("X", entry),
                         bytes([0x0A, 0x0D, 0x0A, 0x01, ord("X"), 0x12, 0x08, 0x0A, 0x04,
                                10, 0, 0, 0, 0x10, 0x08]))
        # A /0 leaves its prefix length out; a long list name cannot be found by Xray.
        self.assertEqual(geodat.varint_field(2, 0), b"")
        self.assertEqual(geodat.uvarint(300), b"\xac\x02")
        with self.assertRaises(geodat.GeodatError):
            geodat.entry_field("X" * 128, b"")

    def test_reading_a_damaged_file_fails(self):
        for what, data in {"truncated": b"\x0a\x10\x0a", "wire type 5": b"\x0d\x00\x00\x00\x00",
                           "a bad varint": b"\x0a\xff"}.items():
            with self.subTest(what):
                path = self.write("bad.dat", "")
                path.write_bytes(data)
                result = run("list", path)
                self.assertEqual(result.returncode, 1)
                self.assertIn("bad.dat", result.stderr)


if __name__ == "__main__":
    unittest.main()
