#!/usr/bin/env bash
# The packages under the ecosystem's own checkers (lintian, desktop-file-validate, appstreamcli)
# and the archive's promises: one top folder with install.sh, the same files as the .deb, and an
# installer that refuses to run as an ordinary user.
# usage: tests/e2e/check-packages.sh PACKAGES_DIR (made by make-test-packages.sh)
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"]["version"])' "$dir/versions.json")
deb=$(ls "$dir"/zolvo-vpn_"$version"_*.deb)
archive=$dir/zolvo-vpn-$version-linux-x86_64.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian: no errors and no warnings left (the rest carry overrides with their reasons).
lintian --fail-on error,warning --tag-display-limit 0 "$deb" | tee "$work/lintian.txt" ||
  fail "lintian: $(cat "$work/lintian.txt")"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/zolvovpn.app.desktop" ||
  fail "desktop-file-validate"
# The id is not reverse-DNS: it is the application id the window registers and the name of each
# user's data folder, which an id of another form would move.
appstreamcli validate --no-net --pedantic --override=cid-desktopapp-is-not-rdns=info \
  "$work/root/usr/share/metainfo/zolvovpn.app.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$work/root/usr/share/metainfo/zolvovpn.app.metainfo.xml" ||
  fail "the metainfo has no release $version"

# Every file is root's in the .deb and in the archive.
if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep .; then fail "files not owned by root in the .deb"; fi
if tar -tvzf "$archive" | awk '$2 != "0/0" && $2 != "root/root"' | grep .; then
  fail "files not owned by root in the archive"
fi

# The archive: "zolvo-vpn/" with install.sh, the bundle as /opt/zolvo-vpn, share/ as /usr/share.
tar -C "$work" -xzf "$archive"
[ "$(ls "$work" | grep -v -e '^root$' -e '^lintian.txt$')" = zolvo-vpn ] || fail "archive has more than one top folder"
[ -x "$work/zolvo-vpn/install.sh" ] || fail "no zolvo-vpn/install.sh"
list() { (cd "$1" && find . \( -type f -o -type l \) | sort); }
diff <(list "$work/root/opt/zolvo-vpn") \
     <(cd "$work/zolvo-vpn" && find . \( -type f -o -type l \) ! -name install.sh ! -path './share/*' | sort) ||
  fail "the archive's bundle differs from the .deb's"
diff <(list "$work/root/usr/share" | grep -v '^./lintian/') <(list "$work/zolvo-vpn/share") ||
  fail "the archive's share/ differs from the .deb's /usr/share"

# As an ordinary user install.sh refuses, says why, and touches nothing.
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); else as_user=(); fi
chmod 0755 "$work"; chmod -R a+rX "$work/zolvo-vpn"
if "${as_user[@]}" sh "$work/zolvo-vpn/install.sh" >"$work/out.txt" 2>&1; then fail "install.sh ran as an ordinary user"; fi
grep -q "needs root" "$work/out.txt" || fail "install.sh gave no reason: $(cat "$work/out.txt")"

echo "packages checked: $(basename "$deb"), $(basename "$archive")"
