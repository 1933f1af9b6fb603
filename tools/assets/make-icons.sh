#!/usr/bin/env bash
# Draws the window icon and the two tray icons: a shield with a power symbol, in the accent
# gradient (window icon), the accent red (tray, connected) or grey (tray, not connected).
# Needs rsvg-convert (Debian: librsvg2-bin). The PNGs are committed to app/assets/icon.
set -euo pipefail
cd "$(dirname "$0")"
out=../../app/assets/icon
mkdir -p "$out"

render() {  # name size top bottom edge
  sed -e "s/@TOP@/$3/" -e "s/@BOTTOM@/$4/" -e "s/@EDGE@/$5/" shield.svg.in |
    rsvg-convert --width "$2" --height "$2" --format png --output "$out/$1.png"
}

render icon 256 '#F7931E' '#D7322E' '#B82420'
render tray_on 64 '#E5452F' '#D7322E' '#B82420'
render tray_off 64 '#A3AFBA' '#8C9AA6' '#6F7C88'
