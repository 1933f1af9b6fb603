#!/usr/bin/env bash
# Smoke checks of a directory made by build-cores.sh: the programs start, sing-box has its build
# tags, the .dat files hold the lists configs name, Xray accepts a config routing on
# geoip:private, geoip:ru and geosite:category-ru (and rejects an unknown list, which shows it
# really reads the files), and sing-box accepts a tun config. `sing-box check` only builds the
# config; `xray run -test` starts it for a moment in a network namespace of its own.
# As root, a REALITY server and client also carry a request to an HTTP server, all inside a
# network namespace made here and removed afterwards.
#
# usage: tools/cores/verify.sh DIR      ALLOW_MISSING=1 skips the checks of a missing program
set -euo pipefail
dir=$(cd "${1:?usage: verify.sh DIR}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=versions.env
source "$here/versions.env"
tmp=$(mktemp -d) ns=
# Ends what is still running here (the servers of the round trip below) and removes its namespace.
cleanup() {
  local running
  running=$(jobs -p)
  # shellcheck disable=SC2086 # one PID a word
  [[ -z $running ]] || { kill $running 2>/dev/null; wait; }
  [[ -z $ns ]] || ip netns del "$ns"
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0

check() { # check NAME COMMAND...: the command must succeed
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then echo "ok    $name"; else
    echo "FAIL  $name"; printf '%s\n' "$out" | tail -n 15 | sed 's/^/      /'; failed=$((failed + 1))
  fi
}
exits_with() { # exits_with CODE COMMAND...: the command must end with CODE
  local want=$1 rc=0
  shift
  "$@" || rc=$?
  [[ $rc == "$want" ]] || { echo "exit code $rc, not $want"; return 1; }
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

eventually() { # eventually COMMAND...: the command succeeds within 10 s
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@"
}
stops() { # stops NAME PID: SIGTERM ends PID (killed after 10 s) with exit code 0
  local rc=0
  kill -TERM "$2"
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || break  # bash reaps its jobs as they end, keeping the status
    sleep 0.1
  done
  kill -KILL "$2" 2>/dev/null || true
  wait "$2" || rc=$?
  if ((rc == 0)); then echo "ok    $1"; else echo "FAIL  $1 (exit code $rc)"; failed=$((failed + 1)); fi
}

fetched() { # fetched ANSWER LOG...: curl's ANSWER is the page; else shows it and the logs
  [[ $1 == reality-ok ]] && return 0
  echo "curl: $1"
  shift
  tail -n 5 "$@"
  return 1
}

# A REALITY server (its target a TLS inbound beside it) and clients with a SOCKS port, all run by
# `xray run -c` in the namespace $ns, fetch a page from an HTTP server there; a client that has
# another server's public key must get nothing. The keys are made as tests make them (see
# build-cores.sh): raw X25519 from openssl, base64url without padding. Behind a VLESS inbound,
# freedom refuses private addresses unless a finalRules entry allows them.
xray_round_trip() {
  local http=18080 target=18443 reality=18444 socks=18808 id=0c2f7b54-3f7e-4a62-9d5e-6a4b1b7f3a10
  local private public other server client page key
  in_ns() { ip netns exec "$ns" "$@"; }
  raw_key() { openssl pkey -in "$1" "${@:2}" -outform DER | tail -c 32 | basenc --base64url | tr -d '=\n'; }
  in_ns ip link set lo up
  openssl genpkey -algorithm X25519 -out "$tmp/reality.pem"
  openssl genpkey -algorithm X25519 -out "$tmp/other.pem"
  private=$(raw_key "$tmp/reality.pem") public=$(raw_key "$tmp/reality.pem" -pubout)
  other=$(raw_key "$tmp/other.pem" -pubout)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=target.test -keyout "$tmp/target.key" -out "$tmp/target.crt" 2>/dev/null
  cat >"$tmp/server.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $reality, "protocol": "vless",
     "settings": {"clients": [{"id": "$id", "flow": "xtls-rprx-vision"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"target": "127.0.0.1:$target", "serverNames": ["reality.test"],
                                            "privateKey": "$private", "shortIds": ["0123abcd"]}}},
    {"listen": "127.0.0.1", "port": $target, "protocol": "vless",
     "settings": {"clients": [{"id": "$id"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
                        "tlsSettings": {"certificates": [{"certificateFile": "$tmp/target.crt",
                                                          "keyFile": "$tmp/target.key"}]}}}
  ],
  "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow", "ip": ["127.0.0.1/32"]}]}}]
}
EOF
  client_json() { # client_json NAME PUBLIC-KEY: writes client-NAME.json
    cat >"$tmp/client-$1.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $socks, "protocol": "socks"}],
  "outbounds": [{"protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": $reality,
                            "users": [{"id": "$id", "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
    "streamSettings": {"network": "tcp", "security": "reality",
                       "realitySettings": {"serverName": "reality.test", "fingerprint": "chrome",
                                           "password": "$2", "shortId": "0123abcd"}}}]
}
EOF
  }
  client_json public "$public"
  client_json other "$other"
  mkdir "$tmp/www" && echo reality-ok >"$tmp/www/index.txt"
  # Started straight from ip, so that $! is the program's own PID.
  ip netns exec "$ns" python3 -m http.server -b 127.0.0.1 -d "$tmp/www" "$http" >/dev/null 2>&1 &
  ip netns exec "$ns" "$dir/xray" run -c "$tmp/server.json" >"$tmp/server.log" 2>&1 &
  server=$!
  check "http server in $ns" eventually in_ns curl -sf -o /dev/null "http://127.0.0.1:$http/"
  check "xray run -c says \"Xray $XRAY_VERSION started\"" \
    eventually grep -q "Xray $XRAY_VERSION started" "$tmp/server.log"
  for key in public other; do
    ip netns exec "$ns" "$dir/xray" run -c "$tmp/client-$key.json" >"$tmp/client-$key.log" 2>&1 &
    client=$!
    eventually grep -q started "$tmp/client-$key.log" || true
    page=$(in_ns curl -sS -m 5 --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$http/index.txt" 2>&1) || true
    if [[ $key == public ]]; then
      check "REALITY client with the server's key fetches through its SOCKS port" \
        fetched "$page" "$tmp/client-$key.log" "$tmp/server.log"
    else
      check "REALITY client with another key gets nothing" \
        exits_with 1 fetched "$page" "$tmp/client-$key.log" "$tmp/server.log"
    fi
    stops "xray run -c (client, $key key) ends on SIGTERM with 0" "$client"
  done
  stops "xray run -c (REALITY server) ends on SIGTERM with 0" "$server"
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
  check "xray rejects geosite:zolvo-no-such-list (exit 23)" \
    exits_with 23 env XRAY_LOCATION_ASSET="$dir" "$dir/xray" run -test -c "$tmp/xray-bad.json"
  if ip netns add "zolvo-verify-$$" 2>/dev/null; then
    ns=zolvo-verify-$$
    xray_round_trip
  else
    echo "skip  xray REALITY round trip (needs root for a network namespace)"
  fi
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
