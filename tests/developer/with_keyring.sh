#!/bin/sh
# Runs a command in a D-Bus session of its own with an unlocked gnome-keyring, so key store
# tests use a real Secret Service and never touch the user's keyring.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf ci | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
  gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 91
  exec "$@"' sh "$@"
