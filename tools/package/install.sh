#!/bin/sh
# Installs Zolvo VPN from this unpacked archive, as the Debian package does: the program into
# /opt/zolvo-vpn, the command "zolvo-vpn", the menu entry, the icon, the manual page and the
# AppStream data into /usr, and the gate: the group zolvo-vpn with the installing user in it,
# cores/sing-box and cores/kill-switch with their network capabilities for that group only.
# Running it again repairs or updates the installation.
set -eu

if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: Zolvo VPN installs into /opt and /usr, which needs root. Run: sudo sh $0" >&2
  exit 1
fi

@GATE@

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
target=/opt/zolvo-vpn
old=$target.old
new=$target.new
umask 022
trap 'rm -rf "$new"' EXIT

# Whether a process runs a program from below the folder $1.
runs_from() {
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in "$1"/*) return 0 ;; esac
  done
  return 1
}

rm -rf "$new"
mkdir -p "$new"
for part in launcher lib data cores; do
  cp -R "$here/$part" "$new/"
done
chown -R root:root "$new"
chmod -R u+rwX,go+rX,go-w "$new"
gate_add_installer
gate_set_modes "$new/cores"

# A client running from the present installation goes on from $old until it ends; it then
# starts the new build from $target.
rm -rf "$old"
if [ -e "$target" ]; then mv "$target" "$old"; fi
mv "$new" "$target"

(cd "$here/share" && find . -type f) | while IFS= read -r file; do
  install -D -m 0644 "$here/share/$file" "/usr/share/${file#./}"
done
ln -sfn "$target/launcher" /usr/bin/zolvo-vpn
@DESKTOP_DATABASES@

if runs_from "$old"; then
  # Gone once the running client has ended (it restarts at once after an update); a client
  # that keeps running past ten minutes leaves it to the next installation.
  (
    i=0
    while runs_from "$old" && [ $i -lt 600 ]; do sleep 1; i=$((i + 1)); done
    runs_from "$old" || rm -rf "$old"
  ) </dev/null >/dev/null 2>&1 &
else
  rm -rf "$old"
fi
echo "Zolvo VPN installed into $target"
