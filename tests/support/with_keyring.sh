#!/bin/sh
# Runs a command with a fresh, unlocked Secret Service on the current (private) session bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data"
printf 'test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# The daemon returns before it owns its bus name; a lookup before that would start another one.
gdbus wait --session --timeout 30 org.freedesktop.secrets
"$@"
