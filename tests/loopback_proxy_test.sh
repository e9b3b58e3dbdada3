#!/usr/bin/env bash
# A development registry's traffic never goes to a proxy, whatever the environment says: the
# headless launcher and `kivo`, with every proxy variable pointed at a proxy that records what
# reaches it, talk to the seeded registry on loopback directly.
#   loopback_proxy_test.sh KIVO KIVO_DEVREGISTRY KIVO_LAUNCHER
set -uo pipefail
kivo=$(realpath "$1") devregistry=$(realpath "$2") launcher=$(realpath "$3")
source "$(dirname "$0")/support/shell_checks.sh"
command -v python3 >/dev/null || { echo "python3 is needed for the proxy"; exit 77; }

# The proxy: every connection's first bytes go to its log, and each is answered 502.
python3 - "$work/proxy.log" "$work/proxy.port" <<'PROXY' &
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
with open(sys.argv[2] + ".new", "w") as port:
    port.write(str(server.getsockname()[1]))
import os
os.rename(sys.argv[2] + ".new", sys.argv[2])
while True:
    connection, _ = server.accept()
    connection.settimeout(2)
    try:
        request = connection.recv(65536)
    except OSError:
        request = b"(nothing)"
    with open(sys.argv[1], "ab") as log:
        log.write(request + b"\n")
    connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    connection.close()
PROXY
proxy_pid=$!
"$devregistry" --seed --port 0 --data "$work/registry" >"$work/registry.out" 2>"$work/registry.err" &
registry_pid=$!
for _ in $(seq 100); do
    base=$(head -n 1 "$work/registry.out" 2>/dev/null || true)
    [[ "$base" == http://* ]] && [ -s "$work/proxy.port" ] && break
    sleep 0.1
done
trap 'kill "$proxy_pid" 2>/dev/null; cleanup' EXIT
proxy=http://127.0.0.1:$(cat "$work/proxy.port")
: >"$work/proxy.log"
key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["copperleaf"])' "$work/registry/seed-publishers.json")

export http_proxy=$proxy HTTP_PROXY=$proxy https_proxy=$proxy HTTPS_PROXY=$proxy \
    ALL_PROXY=$proxy all_proxy=$proxy
unset NO_PROXY no_proxy
export HOME=$work/home XDG_DATA_HOME=$work/data KIVO_LAUNCHER_REGISTRY=$base
mkdir -p "$HOME"

# The launcher reads the catalogue and installs the signed native sample (release, signing
# policy, archive and its parts, receipt).
check "the launcher reads the catalogue" sh -c "'$launcher' action '{\"op\":\"catalog\"}' | grep -q copperleaf/drift-lane"
check "the launcher installs" "$launcher" action \
    '{"op":"install","project":"copperleaf/drift-lane","version":"stable","pin":false}'
# kivo sends the publisher's key with its request.
check "kivo reads the statistics with the publisher's key" env KIVO_PUBLISHER_KEY="$key" \
    "$kivo" analytics copperleaf/drift-lane --registry "$base"
check "the proxy saw nothing" test ! -s "$work/proxy.log"
[ -s "$work/proxy.log" ] && head -c 2000 "$work/proxy.log"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
