#!/bin/sh
# The gate for a bundle that ./dev builds, as the packages install it: the group, made when
# missing, with LOGIN in it; core-guard setgid to it; the gated programs root:zolvo-vpn 0750
# with their capabilities (NAME.capabilities here). Run as root.
# usage: tools/package/gate-bundle.sh CORES LOGIN
set -eu
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
gated_programs=$(for file in "$here"/*.capabilities; do
  echo "$(basename "$file" .capabilities) $(cat "$file")"
done)
. "$here/gate.sh"
gate_add_user "$2"
gate_set_modes "$1"
