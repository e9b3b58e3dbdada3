#!/usr/bin/env bash
# The kind of each failure that the page, scripts or `kivo` act on, through the real front
# ends against a seeded development registry and a real key store (run inside
# tests/support/with_keyring.sh):
#   failure_kinds_test.sh KIVO KIVO_DEVREGISTRY KIVO_LAUNCHER
# The headless launcher prints {"kind", "message"} on stdout and exits 1; `kivo` exits with
# the status of the kind (kivo(1)).
set -uo pipefail
kivo=$(realpath "$1") devregistry=$(realpath "$2") launcher=$(realpath "$3")
source "$(dirname "$0")/support/shell_checks.sh"

"$devregistry" --seed --port 0 --data "$work/registry" >"$work/registry.out" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
    base=$(sed -n 's/.* serving \(http:[^ ]*\) .*/\1/p' "$work/registry.out" 2>/dev/null || true)
    [ -n "$base" ] && break
    sleep 0.1
done
export HOME=$work/home KIVO_LAUNCHER_REGISTRY=$base
mkdir -p "$HOME" "$work/project/web"
echo '<canvas>' >"$work/project/web/index.html"
# A port nothing listens on: the registry cannot be reached.
gone=http://127.0.0.1:9

verdict() {  # verdict NAME OK DETAIL
    if [ "$2" = yes ]; then
        echo "ok   $1"
        passes=$((passes + 1))
    else
        echo "FAIL $1: $3"
        failures=$((failures + 1))
    fi
}

# launcher CONDITION KIND ACTION [ENV=VALUE…]: exit 1, the kind on stdout, the message as the
# last line of stderr.
launcher() {
    local condition=$1 kind=$2 action=$3 code out err message
    shift 3
    out=$(env XDG_DATA_HOME="$work/data" "$@" "$launcher" action "$action" 2>"$work/err")
    code=$?
    err=$(tail -n 1 "$work/err")
    message=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["message"])' "$out" 2>/dev/null)
    got=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["kind"])' "$out" 2>/dev/null)
    [ "$code" -eq 1 ] && [ "$got" = "$kind" ] && [ "$message" = "$err" ] && ok=yes || ok=no
    verdict "launcher: $condition is $kind" "$ok" "exit $code, stdout '$out', stderr '$err'"
}

# publisher CONDITION KIND STATUS COMMAND…: kivo exits with STATUS, the status of KIND.
publisher() {
    local condition=$1 kind=$2 status=$3 code
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    code=$?
    [ "$code" -eq "$status" ] && ok=yes || ok=no
    verdict "kivo: $condition is $kind ($status)" "$ok" "exit $code, stderr '$(tail -n 1 "$work/err")'"
}

publish=(--registry "$base" --web-dir "$work/project/web")
recipe='{"op":"publish","recipe":{"project":"nokey/game","version":"1.0.0","directory":"'$work/project'","web":"web"}}'
fernhill=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["fernhill"])' "$work/registry/seed-publishers.json")
big=$work/big.tar.gz
truncate -s $((64 * 1024 * 1024 + 1)) "$big"
printf '%s\n' "$(printf 'a%.0s' $(seq 64))" >"$work/wrong-key"

#        condition                       kind                  action or command
launcher "a project without namespace"   invalid_input         '{"op":"save","recipe":{"project":"kestrel"}}'
launcher "an unknown operation"          invalid_input         '{"op":"fly"}'
launcher "a release the registry lacks"  not_found             '{"op":"game","project":"fernhill/kestrel","version":"9.9.9"}'
launcher "a repair of no library entry"  not_found             '{"op":"repair","project":"fernhill/kestrel","version":"1.0.0"}'
launcher "a namespace claimed already"   conflict              '{"op":"account","namespace":"fernhill","action":"signup","secret":""}'
launcher "publishing without a key"      no_key                "$recipe"
launcher "a key store that is absent"    key_store_unavailable '{"op":"account","namespace":"nobus","action":"signup","secret":""}' \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
launcher "a registry that is gone"       network               '{"op":"catalog"}' KIVO_LAUNCHER_REGISTRY=$gone

# A release whose only native build is for another platform: this machine's build is missing.
mkdir -p "$work/elsewhere"
printf '#!/bin/sh\n' >"$work/elsewhere/game" && chmod +x "$work/elsewhere/game"
tar czf "$work/elsewhere.tar.gz" -C "$work/elsewhere" game
other=linux-aarch64
[ "$(uname -m)" = aarch64 ] && other=linux-x86_64
KIVO_PUBLISHER_KEY=$fernhill "$kivo" publish --registry "$base" --project fernhill/elsewhere \
    --version 1.0.0 --native-target "$other=$work/elsewhere.tar.gz" >/dev/null 2>"$work/err" &&
    ok=yes || ok=no
verdict "kivo publishes a build for another platform" "$ok" "$(tail -n 1 "$work/err")"
launcher "a build for no platform here"  not_found             '{"op":"install","project":"fernhill/elsewhere","version":"1.0.0","pin":false}'

# The registry refuses a key that is not the namespace's.
XDG_DATA_HOME=$work/data "$launcher" action - >/dev/null 2>&1 <<<'{"op":"account","namespace":"fernhill","action":"connect","secret":"'"$(cat "$work/wrong-key")"'"}'
launcher "a key the registry refuses"    refused               '{"op":"analytics","project":"fernhill/kestrel"}'

# An installed game whose files changed: play fails as damaged, which the page answers with
# the offer to repair.
XDG_DATA_HOME=$work/data "$launcher" action \
    '{"op":"install","project":"copperleaf/drift-lane","version":"stable","pin":false}' \
    >"$work/install.json" 2>/dev/null
app=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["path"])' "$work/install.json")
echo changed >>"$(find "$app" -type f | sort | head -n 1)"
launcher "a changed installed game"      damaged_install       '{"op":"play_local","project":"copperleaf/drift-lane"}'

#         condition                      kind                  status command
publisher "a channel as the version"     invalid_input         4  "$kivo" validate "${publish[@]}" --project studio/game --version stable
publisher "a namespace claimed already"  conflict              6  "$kivo" account signup fernhill --registry "$base"
publisher "a key the registry refuses"   refused               7  env KIVO_PUBLISHER_KEY="$(cat "$work/wrong-key")" "$kivo" analytics fernhill/kestrel --registry "$base"
publisher "publishing without a key"     no_key                8  "$kivo" publish "${publish[@]}" --project nokey/game --version 1.0.0
publisher "a key store that is absent"   key_store_unavailable 9  env DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$kivo" account signup nobus --registry "$base"
publisher "a package over 64 MiB"        too_large             10 "$kivo" validate "${publish[@]}" --project studio/game --version 1.0.0 --file "$big"
publisher "a registry that is gone"      network               11 "$kivo" validate --registry "$gone" --project studio/game --version 1.0.0 --web-dir "$work/project/web"
publisher "a version the registry lacks" not_found             5  env KIVO_PUBLISHER_KEY="$fernhill" "$kivo" stable fernhill/kestrel 9.9.9 --previous 1.0.0 --registry "$base"

# The core's texts name no option; kivo adds its own.
"$kivo" validate "${publish[@]}" --project studio/game --version 1.0.0 --title "   " >/dev/null 2>"$work/err"
[ "$(tail -n 1 "$work/err")" = "kivo: The title must contain 1 to 100 characters (--title)" ] && ok=yes || ok=no
verdict "kivo names the option of a field" "$ok" "$(tail -n 1 "$work/err")"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
