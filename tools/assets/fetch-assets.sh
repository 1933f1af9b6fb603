#!/usr/bin/env bash
# Copies the icons the client draws and the 4:3 country flags from their npm packages into
# app/assets, with the licences. The copies are committed, so the build needs no network; run
# this only to change the icon list or the package versions.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

symbols_version=0.48.2   # @material-symbols/svg-400, Apache-2.0
flags_version=7.6.0      # flag-icons, MIT

# Material Symbols (rounded style) that the kit and the screens name.
icons=(
  alt_route          # routing tile
  arrow_back         # title bar back navigation
  brightness_auto    # theme: follow the system
  check              # toast badge
  chevron_right      # tile end
  dark_mode          # theme: dark
  install_desktop    # update banner
  key                # account tile, new password fields
  language           # globe: server tile, flag fallback
  light_mode         # theme: light
  link               # server address field
  lock               # password fields
  logout             # log-out button
  person             # login field
  power_settings_new # power button
  refresh            # refresh button
  south_east         # minimise to tray
  visibility         # password shown
  visibility_off     # password hidden
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@material-symbols/svg-400@$symbols_version" "flag-icons@$flags_version" >/dev/null)
mkdir -p "$work/symbols" "$work/flags"
tar -xzf "$work"/material-symbols-svg-400-*.tgz -C "$work/symbols"
tar -xzf "$work"/flag-icons-*.tgz -C "$work/flags"

assets=$root/app/assets
rm -rf "$assets/icons" "$assets/flags"
mkdir -p "$assets/icons" "$assets/flags/4x3" "$assets/licenses"
for name in "${icons[@]}"; do
  cp "$work/symbols/package/rounded/$name.svg" "$assets/icons/$name.svg"
done
# Only two-letter country codes can be asked for; "xx" is the package's "unknown" placeholder,
# which the client replaces by its globe.
for file in "$work"/flags/package/flags/4x3/??.svg; do
  [ "$(basename "$file")" = xx.svg ] || cp "$file" "$assets/flags/4x3/"
done

# The symbols package carries no licence file; its licence is the Apache License 2.0.
cp /usr/share/common-licenses/Apache-2.0 "$assets/licenses/material-symbols-Apache-2.0.txt"
cp "$work/flags/package/LICENSE" "$assets/licenses/flag-icons-MIT.txt"
echo "fetch-assets: ${#icons[@]} icons, $(ls "$assets/flags/4x3" | wc -l) flags" >&2
