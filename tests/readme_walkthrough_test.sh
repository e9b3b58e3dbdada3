#!/usr/bin/env bash
# Runs the README's publisher walkthrough as it stands, from an empty folder outside the
# checkout, with a home, a session bus and a keyring of its own: the key store block's
# commands (without the shell it opens, which this test's own session bus stands for), then
# the walkthrough. Skips (77) when the walkthrough's registry port is taken.
set -euo pipefail
checkout=$(cd "$1" && pwd)
readme=$checkout/README.md

# The fenced block that follows "<!-- walkthrough: NAME -->".
block() {
    awk -v marker="<!-- walkthrough: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$readme"
}

keystore=$(block "key store" | grep -v '^dbus-run-session')
walkthrough=$(block publish)
[ -n "$keystore" ] && [ -n "$walkthrough" ] || { echo "walkthrough blocks not found"; exit 1; }

if (exec 3<>/dev/tcp/127.0.0.1/8790) 2>/dev/null; then
    echo "port 8790 is in use; skipping"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/run" "$work/empty"
mkdir -p "$work/home/.local/share"
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run
export KIVO=$checkout
unset KIVO_PUBLISHER_KEY KIVO_LAUNCHER_REGISTRY KIVO_LAUNCHER_SITE DISPLAY
cd "$work/empty"
printf '%s\n' "set -euo pipefail" \
    'trap '"'"'[ -z "${registry:-}" ] || kill "$registry" 2>/dev/null || true'"'"' EXIT' "$keystore" \
    "gdbus wait --session --timeout 10 org.freedesktop.secrets" "$walkthrough" >"$work/run.sh"
# The trap ends the walkthrough's registry should it fail before its last line.
if dbus-run-session -- bash "$work/run.sh" >"$work/out" 2>"$work/err"; then
    cat "$work/out"
    echo "walkthrough passed"
    exit 0
fi
echo "walkthrough failed; stdout:"; cat "$work/out"; echo "stderr:"; tail -n 40 "$work/err"
exit 1
