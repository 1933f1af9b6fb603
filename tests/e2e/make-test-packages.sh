#!/usr/bin/env bash
# Makes the packages the update run installs, with ./dev package from the release preset: the
# tree's own version, and two later versions of the same tree to update to. Writes OUT/versions.json.
# usage: tests/e2e/make-test-packages.sh OUT
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$source_dir"
base=$(sed -n 's/^project(zolvo-vpn VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
rm -f "$out"/zolvo-vpn*
# Built last, so that build/release ends at the tree's own version.
for version in "$base.2" "$base.1" "$base"; do
  notes=
  [ "$version" = "$base" ] || notes="Test build $version of the update run."
  VERSION=$version NOTES=$notes OUT=$out ./dev package >"$out/package-$version.log" 2>&1 || {
    cat "$out/package-$version.log" >&2
    exit 1
  }
done
cat >"$out/versions.json" <<JSON
{"base": {"version": "$base", "deb": "zolvo-vpn_${base}_$arch.deb"},
 "deb": {"version": "$base.1", "deb": "zolvo-vpn_$base.1_$arch.deb"},
 "archive": {"version": "$base.2", "archive": "zolvo-vpn-$base.2-linux-x86_64.tar.gz"}}
JSON
