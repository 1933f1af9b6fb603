#!/usr/bin/env bash
# Makes the client's two packages from a built bundle (launcher, lib/, data/, cores/):
#   OUT/zolvo-vpn_VERSION_ARCH.deb            for dpkg and apt
#   OUT/zolvo-vpn-VERSION-linux-x86_64.tar.gz  one folder "zolvo-vpn/" with the bundle and
#                                             install.sh, which installs the same layout
# Both install the bundle into /opt/zolvo-vpn (the updater restarts the program from there).
# dpkg-deb rather than CPack: one staged tree serves both packages, and the .deb gets Debian's
# own pieces (dpkg-shlibdeps, maintainer scripts, lintian overrides) without a generator between.
#
# usage: tools/package/make-packages.sh BUNDLE VERSION OUT [NOTES]
#   VERSION  must be the version built into the bundle
#   NOTES    the release notes of VERSION; by default tools/package/notes/VERSION.txt
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bundle=$1
version=$2
out=$3
notes=${4:-}
if [ -z "$notes" ]; then
  [ -f "$here/notes/$version.txt" ] || {
    echo "make-packages: no release notes for $version (tools/package/notes/$version.txt)" >&2
    exit 1
  }
  notes=$(cat "$here/notes/$version.txt")
fi
for part in launcher lib/libappcore.so data/resources/assets/icon/icon.png cores/sing-box cores/xray \
  cores/kill-switch; do
  [ -e "$bundle/$part" ] || { echo "make-packages: $bundle has no $part" >&2; exit 1; }
done

# The programs behind the gate (gate.sh), each with the capabilities it holds: NAME.capabilities
# here, as "NAME CAPABILITIES" lines.
gated=
for file in "$here"/*.capabilities; do gated+="$(basename "$file" .capabilities) $(cat "$file")"$'\n'; done
readonly gated
arch=$(dpkg --print-architecture)
# Dates and mtimes from the last commit, so that the same tree makes the same packages.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}
date=$(date -u -d "@$epoch" +%Y-%m-%d)

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Fills the markers of a script template: the gate's functions and the cache refresh.
fill() {
  python3 - "$1" "$gated" "$here/gate.sh" "$here/desktop-databases.sh" <<'PY'
import sys
template, gated, gate, databases = sys.argv[1:]
pieces = {
    "@GATE@": f"gated_programs='{gated}'\n" + open(gate).read(),
    "@DESKTOP_DATABASES@": open(databases).read(),
}
for line in open(template).read().splitlines(keepends=True):
    piece = pieces.get(line.strip())
    if piece is None:
        sys.stdout.write(line)
        continue
    indent = line[: len(line) - len(line.lstrip())]
    sys.stdout.write("".join(indent + l + "\n" if l.strip() else "\n"
                             for l in piece.strip("\n").splitlines()))
PY
}

# The tree both packages install, below $root.
root=$work/debian/zolvo-vpn
app=$root/opt/zolvo-vpn
mkdir -p "$app"
cp -R "$bundle/launcher" "$bundle/lib" "$bundle/data" "$bundle/cores" "$app/"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$app/launcher" "$app/cores/xray" \
  "$app/cores/core-guard" "$app/cores/kill-switch" "$app/lib/libappcore.so"
find "$app" -type d -exec chmod 0755 {} +
find "$app" -type f -exec chmod 0644 {} +
chmod 0755 "$app/launcher" "$app/cores/xray" "$app/cores/sing-box" "$app/cores/core-guard" \
  "$app/cores/kill-switch"

share=$root/usr/share
install -D -m 0644 "$here/zolvovpn.app.desktop" "$share/applications/zolvovpn.app.desktop"
install -D -m 0644 "$bundle/data/resources/assets/icon/icon.png" \
  "$share/icons/hicolor/256x256/apps/zolvovpn.app.png"
mkdir -p "$share/metainfo" "$share/doc/zolvo-vpn" "$share/man/man1"
python3 - "$here/zolvovpn.app.metainfo.xml.in" "$version" "$date" "$notes" \
  >"$share/metainfo/zolvovpn.app.metainfo.xml" <<'PY'
import sys
from xml.sax.saxutils import escape
template, version, date, notes = sys.argv[1:]
text = open(template).read()
text = text.replace("@VERSION@", escape(version)).replace("@DATE@", date)
sys.stdout.write(text.replace("@NOTES@", escape(" ".join(notes.split()))))
PY
install -m 0644 "$here/copyright" "$share/doc/zolvo-vpn/copyright"
{
  echo "zolvo-vpn ($version) stable; urgency=medium"
  echo
  fold -s -w 76 <<<"$(echo "$notes" | tr '\n' ' ' | tr -s ' ')" | sed -e '1s/^/  * /' -e '2,$s/^/    /' -e 's/ *$//'
  echo
  echo " -- Zolvo VPN developers <support@zolvovpn.app>  $(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$share/doc/zolvo-vpn/changelog.gz"
gzip -9n <"$here/zolvo-vpn.1" >"$share/man/man1/zolvo-vpn.1.gz"
mkdir -p "$share/lintian/overrides"
install -m 0644 "$here/lintian-overrides" "$share/lintian/overrides/zolvo-vpn"
mkdir -p "$root/usr/bin"
ln -s /opt/zolvo-vpn/launcher "$root/usr/bin/zolvo-vpn"

# Depends: the libraries the programs link (dpkg-shlibdeps), and what they start or load.
printf 'Source: zolvo-vpn\n\nPackage: zolvo-vpn\nArchitecture: any\n' >"$work/debian/control"
libraries=$(cd "$work" && dpkg-shlibdeps -O -l"$app/lib" \
  -e"$app/launcher" -e"$app/lib/libappcore.so" -e"$app/cores/xray" \
  -e"$app/cores/libxray-core.so" -e"$app/cores/kill-switch" 2>"$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
libraries=${libraries#shlibs:Depends=}
depends="$libraries, glib-networking, librsvg2-common, openvpn, pkexec, dbus, libcap2-bin, passwd, adduser"

mkdir -p "$root/DEBIAN"
for script in postinst prerm postrm; do
  fill "$here/$script" >"$root/DEBIAN/$script"
  chmod 0755 "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: zolvo-vpn
Version: $version
Architecture: $arch
Maintainer: Zolvo VPN developers <support@zolvovpn.app>
Installed-Size: $size
Depends: $depends
Recommends: xdg-utils
Section: net
Priority: optional
Homepage: https://zolvovpn.app/
Description: desktop client of the Zolvo VPN service
 Sign in with the login and password that the service's administrator
 issued, pick a server or a cascade of servers, and connect with one button.
 The client drives Xray, sing-box and OpenVPN, checks that traffic flows
 through the tunnel before it reports a connection, and updates itself from
 the packages the service offers.
CONTROL
find "$root" -newermt "@$epoch" -exec touch -h -d "@$epoch" {} +
deb=$out/zolvo-vpn_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz -z6 --build "$root" "$deb" >/dev/null

# The archive: the bundle at the top of "zolvo-vpn/", the files for /usr below "share/".
top=$work/archive/zolvo-vpn
mkdir -p "$top"
cp -a "$app/." "$top/"
cp -a "$share" "$top/share"
rm -r "$top/share/lintian"
fill "$here/install.sh" >"$top/install.sh"
chmod 0755 "$top/install.sh"
find "$work/archive" -exec touch -h -d "@$epoch" {} +
tarball=$out/zolvo-vpn-$version-linux-x86_64.tar.gz
tar -C "$work/archive" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -cf - zolvo-vpn | gzip -6n >"$tarball"
echo "$deb"
echo "$tarball"
