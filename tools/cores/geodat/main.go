// Command geodat writes geoip.dat and geosite.dat in the format Xray reads: the protobuf
// messages GeoIPList and GeoSiteList of xray-core's app/router/config.proto. It has no
// dependencies (the messages are small, so the wire format is written by hand), which keeps it
// buildable from a fresh module cache in a second.
//
//	geodat geoip -o geoip.dat [-ranges FILE.csv]... [-countries RU,BY] [NAME=FILE]...
//	    NAME=FILE   list NAME from FILE: one CIDR or address a line, '#' starts a comment
//	    -ranges     CSV lines "first,last,CC" (IPv4 or IPv6); -countries picks the CCs to keep,
//	                each becoming a list of that name
//	geodat geosite -o geosite.dat DIR
//	    DIR holds one file a list in domain-list-community syntax: "domain:", "full:",
//	    "keyword:", "regexp:" (no prefix means domain), "include:NAME", "@attr" tags
//	geodat list FILE.dat          names and entry counts
//	geodat show FILE.dat NAME     the entries of one list
//
// List names are stored upper-case: Xray upper-cases "geoip:ru" to RU before it looks the list
// up, and finds it by a byte compare of the first field, so that field must come first.
package main

import (
	"bufio"
	"bytes"
	"encoding/csv"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/netip"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	var err error
	switch os.Args[1] {
	case "geoip":
		err = cmdGeoIP(os.Args[2:])
	case "geosite":
		err = cmdGeoSite(os.Args[2:])
	case "list":
		err = cmdList(os.Args[2:])
	case "show":
		err = cmdShow(os.Args[2:])
	default:
		usage()
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "geodat:", err)
		os.Exit(1)
	}
}

func usage() {
	fmt.Fprintln(os.Stderr, `usage:
  geodat geoip -o OUT [-ranges CSV]... [-countries CC,..] [NAME=FILE]...
  geodat geosite -o OUT DIR
  geodat list FILE
  geodat show FILE NAME`)
	os.Exit(2)
}

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, ",") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

// ---------------------------------------------------------------- geoip

func cmdGeoIP(args []string) error {
	fs := flag.NewFlagSet("geoip", flag.ExitOnError)
	out := fs.String("o", "geoip.dat", "output file")
	countries := fs.String("countries", "", "comma-separated country codes to take from -ranges")
	var ranges multiFlag
	fs.Var(&ranges, "ranges", "CSV file of first,last,CC lines (repeatable)")
	fs.Parse(args)

	lists := map[string][]ipRange{}
	if len(ranges) > 0 {
		want := map[string]bool{}
		for _, c := range strings.Split(*countries, ",") {
			if c = strings.ToUpper(strings.TrimSpace(c)); c != "" {
				want[c] = true
			}
		}
		if len(want) == 0 {
			return errors.New("-ranges needs -countries")
		}
		for _, f := range ranges {
			if err := readRangesCSV(f, want, lists); err != nil {
				return err
			}
		}
		for c := range want {
			if len(lists[c]) == 0 {
				return fmt.Errorf("no ranges for country %s in %v", c, ranges)
			}
		}
	}
	for _, a := range fs.Args() {
		name, file, ok := strings.Cut(a, "=")
		if !ok || name == "" || file == "" {
			return fmt.Errorf("want NAME=FILE, got %q", a)
		}
		rs, err := readCIDRFile(file)
		if err != nil {
			return err
		}
		name = strings.ToUpper(name)
		lists[name] = append(lists[name], rs...)
	}
	if len(lists) == 0 {
		return errors.New("no lists given")
	}

	var buf bytes.Buffer
	for _, name := range sortedKeys(lists) {
		var entry []byte
		entry = appendString(entry, 1, name) // country_code
		for _, p := range rangesToPrefixes(mergeRanges(lists[name])) {
			var cidr []byte
			ip := p.Addr().AsSlice()
			cidr = appendBytes(cidr, 1, ip)
			cidr = appendVarint(cidr, 2, uint64(p.Bits()))
			entry = appendBytes(entry, 2, cidr)
		}
		if err := appendEntry(&buf, name, entry); err != nil {
			return err
		}
	}
	return writeFile(*out, buf.Bytes())
}

// ipRange is an inclusive range of addresses of one family.
type ipRange struct{ first, last netip.Addr }

func readCIDRFile(path string) ([]ipRange, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var out []ipRange
	sc := bufio.NewScanner(f)
	for n := 1; sc.Scan(); n++ {
		line, _, _ := strings.Cut(sc.Text(), "#")
		if line = strings.TrimSpace(line); line == "" {
			continue
		}
		r, err := parseCIDR(line)
		if err != nil {
			return nil, fmt.Errorf("%s:%d: %v", path, n, err)
		}
		out = append(out, r)
	}
	return out, sc.Err()
}

func parseCIDR(s string) (ipRange, error) {
	if !strings.Contains(s, "/") {
		a, err := netip.ParseAddr(s)
		if err != nil {
			return ipRange{}, err
		}
		a = a.Unmap()
		return ipRange{a, a}, nil
	}
	p, err := netip.ParsePrefix(s)
	if err != nil {
		return ipRange{}, err
	}
	if p.Addr().Is4In6() {
		return ipRange{}, fmt.Errorf("%s: write IPv4 prefixes as a.b.c.d/n", s)
	}
	p = p.Masked()
	return ipRange{p.Addr(), lastAddr(p)}, nil
}

func readRangesCSV(path string, want map[string]bool, lists map[string][]ipRange) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	r := csv.NewReader(bufio.NewReader(f))
	r.FieldsPerRecord = -1
	r.ReuseRecord = true
	for {
		rec, err := r.Read()
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return fmt.Errorf("%s: %v", path, err)
		}
		if len(rec) < 3 {
			continue
		}
		cc := strings.ToUpper(strings.TrimSpace(rec[2]))
		if !want[cc] {
			continue
		}
		first, err1 := netip.ParseAddr(strings.TrimSpace(rec[0]))
		last, err2 := netip.ParseAddr(strings.TrimSpace(rec[1]))
		if err1 != nil || err2 != nil || first.Is4() != last.Is4() || last.Less(first) {
			return fmt.Errorf("%s: bad range %q", path, strings.Join(rec, ","))
		}
		lists[cc] = append(lists[cc], ipRange{first.Unmap(), last.Unmap()})
	}
}

// lastAddr is the highest address inside p.
func lastAddr(p netip.Prefix) netip.Addr {
	b := p.Addr().AsSlice()
	for i := p.Bits(); i < len(b)*8; i++ {
		b[i/8] |= 0x80 >> (i % 8)
	}
	a, _ := netip.AddrFromSlice(b)
	return a
}

// mergeRanges sorts the ranges and joins overlapping or adjacent ones.
func mergeRanges(rs []ipRange) []ipRange {
	rs = append([]ipRange(nil), rs...)
	sort.Slice(rs, func(i, j int) bool { return rs[i].first.Less(rs[j].first) })
	var out []ipRange
	for _, r := range rs {
		if n := len(out); n > 0 && out[n-1].first.Is4() == r.first.Is4() {
			cur := &out[n-1]
			// Sorted, so r starts at or after cur; join when it starts no later than cur.last+1.
			if next := cur.last.Next(); !next.IsValid() || !next.Less(r.first) {
				if cur.last.Less(r.last) {
					cur.last = r.last
				}
				continue
			}
		}
		out = append(out, r)
	}
	return out
}

// rangesToPrefixes splits each range into the fewest prefixes that cover exactly it.
func rangesToPrefixes(rs []ipRange) []netip.Prefix {
	var out []netip.Prefix
	for _, r := range rs {
		start := r.first
		for {
			bits := start.BitLen()
			// Grow the block while it stays aligned on start and ends inside the range.
			for bits > 0 {
				p := netip.PrefixFrom(start, bits-1)
				if p.Masked().Addr() != start || r.last.Less(lastAddr(p)) {
					break
				}
				bits--
			}
			p := netip.PrefixFrom(start, bits)
			out = append(out, p)
			end := lastAddr(p)
			if end == r.last {
				break
			}
			start = end.Next()
		}
	}
	return out
}

// ---------------------------------------------------------------- geosite

// Domain.Type of xray-core's router config.
const (
	typePlain  = 0 // "keyword:"
	typeRegex  = 1
	typeDomain = 2
	typeFull   = 3
)

type domain struct {
	typ   int
	value string
	attrs []string
}

type siteList struct {
	domains  []domain
	includes []include
}

type include struct {
	name          string
	must, mustNot []string
}

func cmdGeoSite(args []string) error {
	fs := flag.NewFlagSet("geosite", flag.ExitOnError)
	out := fs.String("o", "geosite.dat", "output file")
	fs.Parse(args)
	if fs.NArg() != 1 {
		return errors.New("geosite needs one data directory")
	}
	lists, err := readSiteDir(fs.Arg(0))
	if err != nil {
		return err
	}
	var buf bytes.Buffer
	for _, name := range sortedKeys(lists) {
		ds, err := resolve(lists, name, map[string]bool{})
		if err != nil {
			return err
		}
		var entry []byte
		entry = appendString(entry, 1, strings.ToUpper(name))
		for _, d := range ds {
			var m []byte
			m = appendVarint(m, 1, uint64(d.typ))
			m = appendString(m, 2, d.value)
			for _, a := range d.attrs {
				var attr []byte
				attr = appendString(attr, 1, a)
				attr = appendVarint(attr, 2, 1) // bool_value: true
				m = appendBytes(m, 3, attr)
			}
			entry = appendBytes(entry, 2, m)
		}
		if err := appendEntry(&buf, strings.ToUpper(name), entry); err != nil {
			return err
		}
	}
	return writeFile(*out, buf.Bytes())
}

func readSiteDir(dir string) (map[string]*siteList, error) {
	ents, err := os.ReadDir(dir)
	if err != nil {
		return nil, err
	}
	lists := map[string]*siteList{}
	for _, e := range ents {
		if !e.Type().IsRegular() || strings.HasPrefix(e.Name(), ".") {
			continue
		}
		l, err := readSiteFile(filepath.Join(dir, e.Name()))
		if err != nil {
			return nil, err
		}
		lists[strings.ToLower(e.Name())] = l
	}
	if len(lists) == 0 {
		return nil, fmt.Errorf("%s: no lists", dir)
	}
	return lists, nil
}

func readSiteFile(path string) (*siteList, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	l := &siteList{}
	sc := bufio.NewScanner(f)
	for n := 1; sc.Scan(); n++ {
		line, _, _ := strings.Cut(sc.Text(), "#")
		fields := strings.Fields(line)
		if len(fields) == 0 {
			continue
		}
		kind, value, ok := strings.Cut(fields[0], ":")
		if !ok {
			kind, value = "domain", fields[0]
		}
		var attrs []string
		for _, a := range fields[1:] {
			if !strings.HasPrefix(a, "@") || len(a) < 2 {
				return nil, fmt.Errorf("%s:%d: unexpected %q", path, n, a)
			}
			attrs = append(attrs, strings.ToLower(a[1:]))
		}
		d := domain{value: strings.ToLower(value), attrs: attrs}
		switch kind {
		case "include":
			inc := include{name: d.value}
			for _, a := range attrs {
				if strings.HasPrefix(a, "-") {
					inc.mustNot = append(inc.mustNot, a[1:])
				} else {
					inc.must = append(inc.must, a)
				}
			}
			l.includes = append(l.includes, inc)
			continue
		case "domain":
			d.typ = typeDomain
		case "full":
			d.typ = typeFull
		case "keyword":
			d.typ = typePlain
		case "regexp":
			d.typ, d.value = typeRegex, value // case matters in a pattern
		default:
			return nil, fmt.Errorf("%s:%d: unknown type %q", path, n, kind)
		}
		if d.value == "" {
			return nil, fmt.Errorf("%s:%d: empty value", path, n)
		}
		l.domains = append(l.domains, d)
	}
	return l, sc.Err()
}

// resolve returns the domains of a list with its includes expanded, without duplicates.
func resolve(lists map[string]*siteList, name string, seen map[string]bool) ([]domain, error) {
	l := lists[name]
	if l == nil {
		return nil, fmt.Errorf("include of unknown list %q", name)
	}
	if seen[name] {
		return nil, fmt.Errorf("include cycle through %q", name)
	}
	seen[name] = true
	defer delete(seen, name)
	out := append([]domain(nil), l.domains...)
	for _, inc := range l.includes {
		ds, err := resolve(lists, inc.name, seen)
		if err != nil {
			return nil, err
		}
		for _, d := range ds {
			if hasAll(d.attrs, inc.must) && !hasAny(d.attrs, inc.mustNot) {
				out = append(out, d)
			}
		}
	}
	dedup := map[string]bool{}
	uniq := out[:0]
	for _, d := range out {
		k := fmt.Sprint(d.typ, d.value, d.attrs)
		if !dedup[k] {
			dedup[k] = true
			uniq = append(uniq, d)
		}
	}
	return uniq, nil
}

func hasAll(have, want []string) bool {
	for _, w := range want {
		if !hasAny(have, []string{w}) {
			return false
		}
	}
	return true
}

func hasAny(have, want []string) bool {
	for _, w := range want {
		for _, h := range have {
			if h == w {
				return true
			}
		}
	}
	return false
}

// ---------------------------------------------------------------- list / show

type datEntry struct {
	name  string
	items [][]byte // field 2 of the entry: CIDR or Domain messages
}

func readDat(path string) ([]datEntry, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var out []datEntry
	err = eachField(b, func(f field) error {
		if f.num != 1 || !f.isBytes {
			return fmt.Errorf("unexpected top-level field %d", f.num)
		}
		var e datEntry
		err := eachField(f.bytes, func(f field) error {
			switch {
			case f.num == 1 && f.isBytes:
				e.name = string(f.bytes)
			case f.num == 2 && f.isBytes:
				e.items = append(e.items, f.bytes)
			}
			return nil
		})
		out = append(out, e)
		return err
	})
	if err != nil {
		return nil, fmt.Errorf("%s: %v", path, err)
	}
	return out, nil
}

func cmdList(args []string) error {
	if len(args) != 1 {
		usage()
	}
	es, err := readDat(args[0])
	if err != nil {
		return err
	}
	for _, e := range es {
		fmt.Printf("%s\t%d\n", e.name, len(e.items))
	}
	return nil
}

func cmdShow(args []string) error {
	if len(args) != 2 {
		usage()
	}
	es, err := readDat(args[0])
	if err != nil {
		return err
	}
	want := strings.ToUpper(args[1])
	for _, e := range es {
		if e.name != want {
			continue
		}
		for _, it := range e.items {
			s, err := describe(it)
			if err != nil {
				return err
			}
			fmt.Println(s)
		}
		return nil
	}
	return fmt.Errorf("no list %s in %s", want, args[0])
}

// describe prints a CIDR message as a prefix and a Domain message as "type:value @attrs".
func describe(msg []byte) (string, error) {
	var ip []byte
	var bits uint64
	typ, value, isCIDR := uint64(0), "", false
	var attrs []string
	// CIDR is {bytes ip = 1; uint32 prefix = 2}, Domain is {Type type = 1; string value = 2; ...}.
	err := eachField(msg, func(f field) error {
		switch {
		case f.num == 1 && f.isBytes:
			ip, isCIDR = f.bytes, true
		case f.num == 1:
			typ = f.varint
		case f.num == 2 && !f.isBytes:
			bits, isCIDR = f.varint, true
		case f.num == 2:
			value = string(f.bytes)
		case f.num == 3:
			return eachField(f.bytes, func(a field) error {
				if a.num == 1 {
					attrs = append(attrs, "@"+string(a.bytes))
				}
				return nil
			})
		}
		return nil
	})
	if err != nil {
		return "", err
	}
	if isCIDR {
		a, ok := netip.AddrFromSlice(ip)
		if !ok {
			return "", fmt.Errorf("bad address of %d bytes", len(ip))
		}
		return netip.PrefixFrom(a, int(bits)).String(), nil
	}
	kinds := map[uint64]string{typePlain: "keyword", typeRegex: "regexp", typeDomain: "domain", typeFull: "full"}
	return strings.TrimSpace(kinds[typ] + ":" + value + " " + strings.Join(attrs, " ")), nil
}

// ---------------------------------------------------------------- protobuf wire format

func appendUvarint(b []byte, v uint64) []byte {
	for v >= 0x80 {
		b = append(b, byte(v)|0x80)
		v >>= 7
	}
	return append(b, byte(v))
}

func appendVarint(b []byte, field int, v uint64) []byte {
	if v == 0 { // proto3 leaves out default values
		return b
	}
	b = appendUvarint(b, uint64(field)<<3|0)
	return appendUvarint(b, v)
}

func appendBytes(b []byte, field int, v []byte) []byte {
	b = appendUvarint(b, uint64(field)<<3|2)
	b = appendUvarint(b, uint64(len(v)))
	return append(b, v...)
}

func appendString(b []byte, field int, s string) []byte { return appendBytes(b, field, []byte(s)) }

// appendEntry adds one list as field 1 of the top-level message.
func appendEntry(buf *bytes.Buffer, name string, entry []byte) error {
	// Xray's lookup reads the name's length as a single byte.
	if len(name) == 0 || len(name) > 127 {
		return fmt.Errorf("list name %q must be 1..127 bytes", name)
	}
	buf.Write(appendBytes(nil, 1, entry))
	return nil
}

// field is one decoded field of a message: a varint or a length-delimited value.
type field struct {
	num     int
	isBytes bool
	varint  uint64
	bytes   []byte
}

// eachField walks the fields of a message.
func eachField(b []byte, fn func(field) error) error {
	for len(b) > 0 {
		key, n := uvarint(b)
		if n <= 0 {
			return errors.New("bad field key")
		}
		b = b[n:]
		num := int(key >> 3)
		switch key & 7 {
		case 0:
			v, n := uvarint(b)
			if n <= 0 {
				return errors.New("bad varint")
			}
			b = b[n:]
			if err := fn(field{num: num, varint: v}); err != nil {
				return err
			}
		case 2:
			l, n := uvarint(b)
			if n <= 0 || uint64(len(b)-n) < l {
				return errors.New("truncated field")
			}
			v := b[n : n+int(l)]
			b = b[n+int(l):]
			if err := fn(field{num: num, isBytes: true, bytes: v}); err != nil {
				return err
			}
		default:
			return fmt.Errorf("unexpected wire type %d", key&7)
		}
	}
	return nil
}

func uvarint(b []byte) (uint64, int) {
	var x uint64
	for i := 0; i < len(b) && i < 10; i++ {
		x |= uint64(b[i]&0x7f) << (7 * i)
		if b[i] < 0x80 {
			return x, i + 1
		}
	}
	return 0, 0
}

// ---------------------------------------------------------------- helpers

func sortedKeys[V any](m map[string]V) []string {
	ks := make([]string, 0, len(m))
	for k := range m {
		ks = append(ks, k)
	}
	sort.Strings(ks)
	return ks
}

// writeFile replaces path atomically, so a reader never sees half a file.
func writeFile(path string, data []byte) error {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, data, 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}
