package main

import (
	"bytes"
	"net/netip"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
)

func prefixes(t *testing.T, lines ...string) []string {
	t.Helper()
	var rs []ipRange
	for _, l := range lines {
		if first, last, ok := strings.Cut(l, "-"); ok {
			rs = append(rs, ipRange{netip.MustParseAddr(first), netip.MustParseAddr(last)})
			continue
		}
		r, err := parseCIDR(l)
		if err != nil {
			t.Fatal(err)
		}
		rs = append(rs, r)
	}
	var out []string
	for _, p := range rangesToPrefixes(mergeRanges(rs)) {
		out = append(out, p.String())
	}
	return out
}

func TestRangesBecomeFewestPrefixes(t *testing.T) {
	cases := []struct {
		in   []string
		want []string
	}{
		{[]string{"10.0.0.0-10.0.0.255"}, []string{"10.0.0.0/24"}},
		{[]string{"10.0.0.1-10.0.0.6"}, []string{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
		// Adjacent and overlapping inputs merge; a host inside a block disappears.
		{[]string{"10.0.1.0/24", "10.0.0.0/24", "10.0.0.7"}, []string{"10.0.0.0/23"}},
		{[]string{"224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"}, []string{"224.0.0.0/3"}},
		{[]string{"0.0.0.0-255.255.255.255"}, []string{"0.0.0.0/0"}},
		{[]string{"2001:db8::-2001:db8::ffff", "::1"}, []string{"::1/128", "2001:db8::/112"}},
		// Families never merge, even where the numbers would.
		{[]string{"::ffff:ffff/128", "0.0.0.0/8"}, []string{"0.0.0.0/8", "::ffff:ffff/128"}},
	}
	for _, c := range cases {
		if got := prefixes(t, c.in...); !reflect.DeepEqual(got, c.want) {
			t.Errorf("%v: got %v, want %v", c.in, got, c.want)
		}
	}
}

// xrayFind is how Xray picks one list out of a .dat without decoding the rest (infra/conf
// find): the list's name must be its first field, with a one-byte length.
func xrayFind(dat []byte, code string) []byte {
	for len(dat) > 0 {
		l, n := uvarint(dat[1:])
		body := dat[1+n : 1+n+int(l)]
		if len(body) >= 2+len(code) && int(body[1]) == len(code) && string(body[2:2+len(code)]) == code {
			return body
		}
		dat = dat[1+n+int(l):]
	}
	return nil
}

func write(t *testing.T, path, text string) string {
	t.Helper()
	if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(path, []byte(text), 0o644); err != nil {
		t.Fatal(err)
	}
	return path
}

func TestGeoIPFile(t *testing.T) {
	dir := t.TempDir()
	priv := write(t, filepath.Join(dir, "private.txt"), "# test ranges left out\n192.168.0.0/16\nfc00::/7 # ula\n")
	csv := write(t, filepath.Join(dir, "ranges.csv"), "1.0.0.0,1.0.0.255,AU\n5.8.0.0,5.8.7.255,RU\n2a00::,2a00::ffff,ru\n")
	out := filepath.Join(dir, "geoip.dat")
	if err := cmdGeoIP([]string{"-o", out, "-ranges", csv, "-countries", "ru", "private=" + priv}); err != nil {
		t.Fatal(err)
	}
	dat, _ := os.ReadFile(out)
	es, err := readDat(out)
	if err != nil {
		t.Fatal(err)
	}
	var got []string
	for _, e := range es {
		if xrayFind(dat, e.name) == nil {
			t.Errorf("Xray would not find %s", e.name)
		}
		for _, it := range e.items {
			s, _ := describe(it)
			got = append(got, e.name+" "+s)
		}
	}
	want := []string{"PRIVATE 192.168.0.0/16", "PRIVATE fc00::/7", "RU 5.8.0.0/21", "RU 2a00::/112"}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("got %v, want %v", got, want)
	}
	if xrayFind(dat, "AU") != nil {
		t.Error("AU was not asked for")
	}
}

func TestGeoSiteIncludesAndAttributes(t *testing.T) {
	dir := t.TempDir()
	write(t, filepath.Join(dir, "lists", "yandex"), "yandex.ru\nfull:mc.yandex.ru @ads\nregexp:^Ya\\d+$\n")
	write(t, filepath.Join(dir, "lists", "category-ru"), "domain:RU\ninclude:yandex\nkeyword:sber\n")
	write(t, filepath.Join(dir, "lists", "category-ads-all"), "include:yandex @ads\n")
	write(t, filepath.Join(dir, "lists", "no-ads"), "include:yandex @-ads\n")
	out := filepath.Join(dir, "geosite.dat")
	if err := cmdGeoSite([]string{"-o", out, filepath.Join(dir, "lists")}); err != nil {
		t.Fatal(err)
	}
	es, err := readDat(out)
	if err != nil {
		t.Fatal(err)
	}
	got := map[string][]string{}
	for _, e := range es {
		for _, it := range e.items {
			s, _ := describe(it)
			got[e.name] = append(got[e.name], s)
		}
	}
	want := map[string][]string{
		"CATEGORY-ADS-ALL": {"full:mc.yandex.ru @ads"},
		"CATEGORY-RU":      {"domain:ru", "keyword:sber", "domain:yandex.ru", "full:mc.yandex.ru @ads", `regexp:^Ya\d+$`},
		"NO-ADS":           {"domain:yandex.ru", `regexp:^Ya\d+$`},
		"YANDEX":           {"domain:yandex.ru", "full:mc.yandex.ru @ads", `regexp:^Ya\d+$`},
	}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("got %v\nwant %v", got, want)
	}
}

func TestGeoSiteRejectsCyclesAndUnknownLists(t *testing.T) {
	dir := t.TempDir()
	write(t, filepath.Join(dir, "a"), "include:b\n")
	write(t, filepath.Join(dir, "b"), "include:a\n")
	if err := cmdGeoSite([]string{"-o", filepath.Join(t.TempDir(), "x.dat"), dir}); err == nil {
		t.Error("cycle accepted")
	}
	dir = t.TempDir()
	write(t, filepath.Join(dir, "a"), "include:nope\n")
	if err := cmdGeoSite([]string{"-o", filepath.Join(t.TempDir(), "x.dat"), dir}); err == nil {
		t.Error("unknown include accepted")
	}
}

func TestWireFormat(t *testing.T) {
	// GeoIPList{entry: [GeoIP{country_code: "X", cidr: [CIDR{ip: 10.0.0.0, prefix: 8}]}]}
	var cidr, entry []byte
	cidr = appendBytes(cidr, 1, []byte{10, 0, 0, 0})
	cidr = appendVarint(cidr, 2, 8)
	entry = appendString(entry, 1, "X")
	entry = appendBytes(entry, 2, cidr)
	var buf bytes.Buffer
	if err := appendEntry(&buf, "X", entry); err != nil {
		t.Fatal(err)
	}
	want := []byte{0x0a, 0x0d, 0x0a, 0x01, 'X', 0x12, 0x08, 0x0a, 0x04, 10, 0, 0, 0, 0x10, 0x08}
	if !bytes.Equal(buf.Bytes(), want) {
		t.Errorf("got % x, want % x", buf.Bytes(), want)
	}
}
