#!/usr/bin/env bash
# The development registry as scripts start it: the base URL as the first line of standard
# output, loopback only, seeded samples that work, and its temporary data removed on exit.
set -euo pipefail
registry="$1"
launcher="$2"
work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Refuses any host that is not loopback, with a clear message.
for host in 0.0.0.0 192.168.1.10 example.com ::1; do
    if "$registry" --host "$host" --port 0 >"$work/out" 2>"$work/err"; then
        fail "--host $host was accepted"
    fi
    grep -q "loopback only" "$work/err" || fail "no clear message for --host $host"
done
"$registry" --port 70000 >/dev/null 2>&1 && fail "--port 70000 was accepted"

# Starts seeded on a free port and prints its URL first.
XDG_DATA_HOME="$work/xdg" TMPDIR="$work" "$registry" --port 0 --seed >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
    [ -s "$work/out" ] && break
    sleep 0.1
done
base=$(head -n 1 "$work/out")
[[ "$base" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "first line is not the base URL: $base"
data=$(ls -d "$work"/kivo-devregistry-*)
[ -f "$work/xdg/kivo-devregistry/sample-keys/root.pk8" ] || fail "sample keys not kept"
[ -d "$data" ] || fail "no temporary data directory"

# A second registry on the same port stops at once and starts nothing: no answer of the
# first one goes to it.
port=${base##*:}
if XDG_DATA_HOME="$work/xdg" TMPDIR="$work" timeout 10 "$registry" --port "$port" --seed \
    >"$work/second.out" 2>"$work/second.err"; then
    fail "a second registry started on port $port"
fi
[ "$(cat "$work/second.err")" = "kivo-devregistry: Port $port is in use" ] ||
    fail "second registry on port $port: $(cat "$work/second.err")"
[ ! -s "$work/second.out" ] || fail "the second registry printed $(cat "$work/second.out")"
[ "$(ls -d "$work"/kivo-devregistry-* | wc -l)" -eq 1 ] || fail "the second registry made a data directory"

catalogue=$(curl -fsS "$base/v2/games?limit=100&after=")
[[ "$catalogue" == *'"fernhill/kestrel"'* ]] || fail "catalogue: $catalogue"
type=$(curl -fsS -o /dev/null -w '%{content_type}' "$base/games/fernhill/kestrel/1.0.0/index.html")
[[ "$type" == text/html* ]] || fail "web build content type: $type"

# The launcher's headless front end browses it.
browse() {
    HOME="$work/home" XDG_DATA_HOME="$work/launcher" KIVO_LAUNCHER_REGISTRY="$base" \
        KIVO_LAUNCHER_SITE="$base" "$launcher" action "$1"
}
games=$(browse '{"op":"catalog"}')
[[ "$games" == *'"copperleaf/drift-lane"'*'"fernhill/kestrel"'* ]] || fail "launcher catalogue: $games"
game=$(browse '{"op":"game","project":"copperleaf/drift-lane","version":"stable"}')
[[ "$game" == *'"native_targets":{"linux-'*'"macos-aarch64":'* ]] || fail "launcher game: $game"
history=$(browse '{"op":"history","project":"fernhill/kestrel"}')
[[ "$history" == *'"beta":"1.1.0","stable":"1.0.0"'* ]] || fail "launcher history: $history"

# The headless front end installs the signed, incremental native sample, then its beta.
install() {
    browse "{\"op\":\"install\",\"project\":\"$1\",\"version\":\"$2\",\"pin\":false}"
}
installed=$(install copperleaf/drift-lane stable)
[[ "$installed" == '{"channel":"stable",'*'"project":"copperleaf/drift-lane","shared":true,'*'"version":"1.0.0","web":null}' ]] ||
    fail "launcher install: $installed"
bundle=$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' <<<"$installed")
# This machine's Linux package: the library keeps its root, the executable at the top.
[[ "$bundle" == "$work/launcher/example.kivo.cli/libraries/"*"/app" ]] || fail "installed at $bundle"
[ -x "$bundle/drift-lane" ] || fail "installed package has no executable"
sandbox="$work/launcher/example.kivo.launcher/sandbox/$(printf '%s' "$base" | sha256sum | cut -d' ' -f1)"
[ -f "$sandbox/launcher.sqlite3" ] || fail "the install did not use the sandbox store"
[ -n "$(ls "$work/home/.cache/example.kivo.cli/archives")" ] || fail "nothing in the archive cache"
roots="$work/launcher/example.kivo.cli/trusted-roots"
[ -n "$(ls "$roots")" ] || fail "the sample's root was not pinned"
played=$(browse '{"op":"play_local","project":"copperleaf/drift-lane"}') || fail "play_local failed"
[[ "$played" == '{"log":"'*'/logs/copperleaf/drift-lane.log","pid":'*',"started":true}' ]] ||
    fail "play_local: $played"
# The game runs on after the launcher: ended here by its own pid (with a display it would stay).
game=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$played")
if [ -n "$game" ]; then kill "$game" 2>/dev/null || true; fi
beta=$(install copperleaf/drift-lane beta)
[[ "$beta" == '{"channel":"beta",'*'"version":"1.1.0",'* ]] || fail "launcher install beta: $beta"

# The update fetched only the parts 1.1.0 does not share with 1.0.0, as the registry counts it.
# Of the launcher's own target, the one it installed.
installed_target=$(browse '{"op":"host"}' | tr -d '"')
parts() {
    curl -fsS "$base/v2/copperleaf/drift-lane/release/$1" |
        python3 -c 'import json, sys
for part in json.load(sys.stdin)["native_targets"][sys.argv[1]]["parts"]:
    if "digest" in part:
        print("%s:%d" % (part["digest"], part["size"]))' "$installed_target" | sort -u
}
parts 1.0.0 >"$work/parts-old"
changed=0
while IFS= read -r part; do
    changed=$((changed + ${part##*:}))
done < <(parts 1.1.0 | comm -23 - "$work/parts-old")
[ "$changed" -gt 0 ] || fail "the sample's two versions share every part"
key=$(sed -n 's/.*"copperleaf":"\([0-9a-f]*\)".*/\1/p' "$data/seed-publishers.json")
analytics=$(curl -fsS -H "Authorization: Bearer $key" "$base/v2/copperleaf/drift-lane/analytics")
served=$(sed -n 's/.*{"bytes":\([0-9]*\),[^}]*"version":"1.1.0"}.*/\1/p' <<<"$analytics")
[ "$served" = "$changed" ] || fail "the update served ${served:-no} bytes, changed parts are $changed: $analytics"

browse '{"op":"pin","project":"copperleaf/drift-lane","pin":true}' >/dev/null || fail "pin failed"
library=$(browse '{"op":"library"}')
[[ "$library" == '[{"channel":"beta",'*'"pinned":true,'*'"version":"1.1.0"'* ]] || fail "not pinned: $library"
browse '{"op":"uninstall","project":"copperleaf/drift-lane","version":"1.1.0"}' >/dev/null ||
    fail "uninstall failed"
library=$(browse '{"op":"library"}')
[[ "$library" != *'"version":"1.1.0"'* ]] || fail "still listed after uninstall: $library"
if install fernhill/kestrel stable >/dev/null 2>"$work/err"; then
    fail "a web game installed as a native one"
fi
[ "$(tail -n 1 "$work/err")" = "No native release" ] || fail "web game install: $(cat "$work/err")"

# The native sample unpacks to one .app bundle whose executable runs here.
curl -fsS -o "$work/drift.tar.gz" "$base/v1/copperleaf/drift-lane/artifact/1.1.0?target=macos-aarch64"
mkdir "$work/app"
tar -xzf "$work/drift.tar.gz" -C "$work/app"
[ "$(ls "$work/app")" = "DriftLane.app" ] || fail "not one top-level .app bundle"
[ -f "$work/app/DriftLane.app/Contents/Info.plist" ] || fail "no Info.plist"
[ -x "$work/app/DriftLane.app/Contents/MacOS/drift-lane" ] || fail "no executable"
played=$("$work/app/DriftLane.app/Contents/MacOS/drift-lane")
[[ "$played" == *"Drift Lane 1.1.0"*"Lap 5"* ]] || fail "the sample executable does not run: $played"

# The Linux package holds its executable at the root and its data beside it.
target=$(curl -fsS "$base/v2/copperleaf/drift-lane/release/1.1.0" | grep -o '"linux-[a-z0-9_]*"' | head -n 1 | tr -d '"')
curl -fsS -o "$work/drift-linux.tar.gz" "$base/v1/copperleaf/drift-lane/artifact/1.1.0?target=$target"
[ "$(tar -tzvf "$work/drift-linux.tar.gz" | awk '{print $1, $6}' | tr '\n' ' ')" = \
    "-rwxr-xr-x drift-lane -rw-r--r-- race.txt -rw-r--r-- track.txt " ] ||
    fail "the Linux package: $(tar -tzvf "$work/drift-linux.tar.gz")"

# Stops on SIGTERM and removes its temporary data.
kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=""
[ ! -e "$data" ] || fail "temporary data left behind"
echo "ok"
