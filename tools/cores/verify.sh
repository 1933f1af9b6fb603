#!/usr/bin/env bash
# Smoke checks of a directory made by build-cores.sh: the programs start, sing-box has its build
# tags, the .dat files hold the lists configs name, Xray accepts a config routing on
# geoip:private, geoip:ru and geosite:category-ru (and rejects an unknown list, which shows it
# really reads the files), and sing-box accepts a tun config. `xray run -test` and
# `sing-box check` only parse and build the config: no interface, socket or route is created.
#
# usage: tools/cores/verify.sh DIR      ALLOW_MISSING=1 skips the checks of a missing program
set -euo pipefail
dir=$(cd "${1:?usage: verify.sh DIR}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=versions.env
source "$here/versions.env"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

check() { # check NAME COMMAND...: the command must succeed
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then echo "ok    $name"; else
    echo "FAIL  $name"; printf '%s\n' "$out" | tail -n 15 | sed 's/^/      /'; failed=$((failed + 1))
  fi
}
check_fails() { # check_fails NAME COMMAND...: the command must fail
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "FAIL  $name (was accepted)"; failed=$((failed + 1)); else echo "ok    $name"; fi
}
have() { # have PROGRAM: present, or skipped when ALLOW_MISSING=1
  [[ -x $dir/$1 ]] && return 0
  if [[ ${ALLOW_MISSING:-0} == 1 ]]; then echo "skip  $1 (not in $dir)"; else
    echo "FAIL  $1 missing from $dir"; failed=$((failed + 1)); fi
  return 1
}
has_lists() { # has_lists FILE NAME...: FILE has each list, none empty
  local f=$1 listing
  shift
  listing=$("$dir/geodat" list "$f")
  for n in "$@"; do
    awk -v n="$n" '$1 == n && $2 > 0 { found = 1 } END { exit !found }' <<<"$listing" ||
      { echo "no list $n in $f"; return 1; }
  done
}

check "geoip.dat has PRIVATE, RU" has_lists "$dir/geoip.dat" PRIVATE RU
check "geosite.dat has CATEGORY-RU, CATEGORY-ADS-ALL, PRIVATE" \
  has_lists "$dir/geosite.dat" CATEGORY-RU CATEGORY-ADS-ALL PRIVATE

if have xray; then
  check "xray version" "$dir/xray" version
  # A VLESS outbound over XHTTP with REALITY (dummy key and address), routing on the .dat lists.
  xray_config() {
    cat <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                "settings": {"udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                             "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf", "encryption": "none"}]}]},
     "streamSettings": {"network": "xhttp", "security": "reality",
                        "xhttpSettings": {"path": "/x", "mode": "auto"},
                        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                            "password": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                            "shortId": "0123abcd"}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
    {"type": "field", "domain": ["$1"], "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:ru"], "outboundTag": "direct"}
  ]}
}
EOF
  }
  xray_config geosite:category-ru >"$tmp/xray.json"
  xray_config geosite:zolvo-no-such-list >"$tmp/xray-bad.json"
  check "xray run -test (xhttp, reality, geoip:private/ru, geosite:category-ru)" \
    env XRAY_LOCATION_ASSET="$dir" "$dir/xray" run -test -c "$tmp/xray.json"
  check_fails "xray rejects geosite:zolvo-no-such-list" \
    env XRAY_LOCATION_ASSET="$dir" "$dir/xray" run -test -c "$tmp/xray-bad.json"
fi

if have sing-box; then
  check "sing-box version" "$dir/sing-box" version
  tags=$("$dir/sing-box" version | sed -n 's/^Tags: //p')
  for t in ${SINGBOX_TAGS//,/ }; do
    check "sing-box built with $t" grep -q "$t" <<<"$tags"
  done
  # The shape of the document the client writes: tun (stack mixed) in front of Xray's socks port.
  cat >"$tmp/sing-box.json" <<'EOF'
{
  "log": {"level": "warn"},
  "dns": {
    "servers": [
      {"type": "udp", "tag": "dns-local", "server": "127.0.0.1"},
      {"type": "tcp", "tag": "dns-tcp", "server": "127.0.0.1", "detour": "proxy"},
      {"type": "https", "tag": "dns-remote", "server": "127.0.0.1", "detour": "proxy"}
    ],
    "final": "dns-remote"
  },
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "interface_name": "zolvo-check0",
     "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 9000,
     "auto_route": true, "strict_route": true, "stack": "mixed"}
  ],
  "outbounds": [
    {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 10808, "version": "5"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"process_name": ["xray", "sing-box"], "action": "route", "outbound": "direct"},
      {"ip_is_private": true, "action": "route", "outbound": "direct"}
    ],
    "final": "proxy",
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-local"
  }
}
EOF
  check "sing-box check (tun stack mixed, auto_route, strict_route, rule actions)" \
    "$dir/sing-box" check -c "$tmp/sing-box.json"
fi

if ((failed)); then echo "verify: $failed check(s) failed"; exit 1; fi
echo "verify: all checks passed"
