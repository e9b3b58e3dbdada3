#!/bin/sh
# Runs a command in a D-Bus session of its own with a real gnome-keyring, so key store tests
# use a real Secret Service and never touch the user's keyring:
#   with_keyring.sh [--locked | --no-keyring | --absent] COMMAND...
# The login keyring is unlocked; --locked locks it before the command starts (unlocking it
# again needs a prompt, so it stays locked); --no-keyring runs the Secret Service without any
# keyring (none was ever created); --absent gives the session bus no Secret Service at all.
# The command finds the session in DBUS_SESSION_BUS_ADDRESS.
set -eu
mode=unlocked
case "${1:-}" in
--locked | --no-keyring | --absent)
    mode=${1#--}
    shift
    ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
if [ "$mode" = absent ]; then
    # A session bus that starts no services: nothing provides org.freedesktop.secrets.
    cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
    exit
fi
dbus-run-session -- sh -c '
  if [ "$0" = no-keyring ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null || exit 90
  else
    printf ci | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
  fi
  gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 91
  if [ "$0" = locked ]; then
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" \
      >/dev/null || exit 92
  fi
  exec "$@"' "$mode" "$@"
