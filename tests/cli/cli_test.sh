#!/usr/bin/env bash
# The publisher command as a publisher runs it, against a real development registry and a
# real key store (run inside tests/support/with_keyring.sh):
#   cli_test.sh KIVO KIVO_DEVREGISTRY KIVO_LAUNCHER
set -euo pipefail
kivo=$(realpath "$1") devregistry=$(realpath "$2") launcher=$(realpath "$3")
source "$(dirname "$0")/../support/shell_checks.sh"
fails_with() {  # fails_with STATUS MESSAGE COMMAND… : exit status and last line of stderr
    local status=$1 message=$2
    shift 2
    local got=0
    "$@" >"$work/out" 2>"$work/err" || got=$?
    if [ "$got" != "$status" ] || [ "$(tail -n 1 "$work/err")" != "$message" ]; then
        echo "FAIL: expected $status '$message', got $got '$(tail -n 1 "$work/err")'" >&2
        failures=$((failures + 1))
    fi
}

"$devregistry" --port 0 --data "$work/registry" >"$work/registry.out" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
    base=$(head -n 1 "$work/registry.out" 2>/dev/null || true)
    [ -n "$base" ] && break
    sleep 0.1
done
export HOME="$work/home"
mkdir -p "$HOME"

# --version and --help answer at once.
check "--version" test "$("$kivo" --version)" = "kivo 0.4.0"
check "--help of publish" sh -c "'$kivo' publish --help | grep -q -- --native-target"
# Both commands that take packages name every platform key with its package rule.
for command in publish validate; do
    "$kivo" "$command" --help >"$work/help"
    for rule in "macos-aarch64   one top-level .app bundle with an executable in Contents/MacOS" \
        "macos-x86_64    one top-level .app bundle with an executable in Contents/MacOS" \
        "linux-aarch64   exactly one executable (execute bit set) at the package root, its other files beside it" \
        "linux-x86_64    exactly one executable (execute bit set) at the package root, its other files beside it"; do
        check "$command --help: $rule" grep -qF -- "  $rule" "$work/help"
    done
done
fails_with 2 "Run with --help for more information." "$kivo" publish

# Keys, a web build and a Linux package, as a publisher would make them.
cd "$work"
check "root key" "$kivo" keys root root.der
check "release key" "$kivo" keys release release.der
check "delegation" "$kivo" keys delegate --root root.der --release release.der \
    --project studio/game --generation 1 delegation.json
fails_with 1 "kivo: release.der: File exists (os error 17)" "$kivo" keys release release.der
mkdir -p web/js game
echo '<canvas>' >web/index.html
echo 'run()' >web/js/main.js
echo 'run()' >web/js/copy.js
# A Linux package for this machine: its executable at the root, its data beside it.
platform_key="linux-$(uname -m | sed 's/^arm64$/aarch64/')"
printf '#!/bin/sh\necho one\n' >game/game
chmod +x game/game
head -c 3000000 /dev/urandom >game/level.bin
tar czf game.tar.gz -C game .

options=(--registry "$base" --project studio/game --version 1.0.0 --web-dir web
    --native-target "$platform_key=game.tar.gz" --incremental --signing-key release.der
    --delegation delegation.json --title Game)

# A dry run needs no key and sends nothing.
check "validate" "$kivo" validate "${options[@]}" >validate.out
check "validate lists the web files" grep -q '^web js/main.js  6 bytes  .*  duplicate, sent once$' validate.out
check "validate lists the parts" grep -q "^$platform_key part 1 " validate.out
check "validate sums up" grep -q '^Would upload ' validate.out

# Publishing needs the namespace's key first.
fails_with 8 "kivo: Connect a publisher key first: The specified item could not be found in the key store" \
    "$kivo" publish "${options[@]}"
check "signup" sh -c "'$kivo' account signup studio --registry '$base' >signup.json"
check "signup answers a recovery code" grep -q '"recovery":"' signup.json
check "publish" sh -c "'$kivo' publish ${options[*]} >release.json 2>progress.err"
check "the stored release is printed" grep -q '"version":"1.0.0"' release.json
check "the release is signed" grep -q '"proof":' release.json
check "progress ends at 100%" sh -c "tail -n 1 progress.err | grep -q '(.*100%)$'"

# The launcher installs what was published.
KIVO_LAUNCHER_REGISTRY=$base XDG_DATA_HOME=$work/data \
    "$launcher" action '{"op":"install","project":"studio/game","version":"1.0.0","pin":false}' \
    >install.json 2>/dev/null
check "the launcher installs it" grep -q '"version":"1.0.0"' install.json

# A key in the environment wins over the key store; a wrong one is refused by the registry,
# in words.
wrong_key="kivo: The registry refused the publisher key for studio: it was revoked or rotated, or it is another namespace's; connect the current key, or recover the namespace with its recovery code (http status: 403: This key does not authorise the namespace studio)"
KIVO_PUBLISHER_KEY=$(printf 'a%.0s' $(seq 64)) fails_with 7 "$wrong_key" \
    "$kivo" publish --registry "$base" --project studio/game --version 1.0.1 --web-dir web

# The registry is asked before anything is sent: a version exists once, and once players have
# pinned the project's root, a native release must be signed under it.
fails_with 6 "kivo: Version 1.0.0 of studio/game already exists" "$kivo" validate "${options[@]}"
fails_with 6 "kivo: Version 1.0.0 of studio/game already exists" "$kivo" publish "${options[@]}"
fails_with 4 "kivo: Releases of studio/game are signed: this native release must be signed with a release key delegated by the project's root" \
    "$kivo" validate --registry "$base" --project studio/game --version 1.2.0 \
    --native-target "$platform_key=game.tar.gz"
check "another root" "$kivo" keys root other-root.der
check "a delegation by it" "$kivo" keys delegate --root other-root.der --release release.der \
    --project studio/game --generation 2 other.json
fails_with 4 "kivo: The delegation is from another root than the one players trust for studio/game" \
    "$kivo" publish --registry "$base" --project studio/game --version 1.2.0 \
    --native-target "$platform_key=game.tar.gz" --signing-key release.der --delegation other.json
fails_with 4 "kivo: The title must not contain control characters (U+001B at character 5) (--title)" \
    "$kivo" validate --registry "$base" --project studio/game --version 1.2.0 --web-dir web \
    --title "$(printf 'Game\033[2J')"

# Stable selection, rollouts and statistics, with the stored key. A trailing "/" names the
# same registry, whose key the store finds.
check "publish 1.1.0" sh -c "'$kivo' publish --registry '$base/' --project studio/game --version 1.1.0 --web-dir web --no-promote >/dev/null 2>&1"
fails_with 6 "kivo: The stable version of studio/game is 1.0.0: to replace it, run again with --previous 1.0.0" \
    "$kivo" stable studio/game 1.1.0 --registry "$base"
fails_with 6 "kivo: The stable version of studio/game is 1.0.0, not 0.9.0: to replace it, run again with --previous 1.0.0" \
    "$kivo" stable studio/game 1.1.0 --previous 0.9.0 --registry "$base"
fails_with 5 "kivo: No game named studio/nothing on this registry" \
    "$kivo" stable studio/nothing 1.1.0 --registry "$base"
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fails_with 11 "kivo: The registry 127.0.0.1:$closed cannot be reached: it may be down" \
    "$kivo" stable studio/game 1.1.0 --registry "http://127.0.0.1:$closed"
fails_with 4 "kivo: Select an exact version" "$kivo" stable studio/game beta --registry "$base"
check "stable" sh -c "'$kivo' stable studio/game 1.1.0 --previous 1.0.0 --registry '$base' >stable.json 2>stable.err"
check "the history after the change is printed" grep -q '"stable":"1.1.0"' stable.json
check "stable says what changed" grep -qx 'Stable of studio/game is now 1.1.0' stable.err
check "rollout start" sh -c "'$kivo' rollout studio/game start 1.0.0 30 --registry '$base' >rollout.json 2>rollout.err"
check "the rollout document is printed" grep -q '"basis_points":3000' rollout.json
check "rollout says what it means" \
    grep -qx '1.0.0 reaches 30% of installations; the others keep 1.1.0' rollout.err
fails_with 4 "kivo: Invalid rollout options: the share must be from 0 to 100" "$kivo" rollout studio/game set 101 --registry "$base"
fails_with 4 "kivo: Invalid rollout options: the share must be from 0 to 100" "$kivo" rollout studio/game set 150 --registry "$base"
fails_with 2 "Run with --help for more information." "$kivo" rollout studio/game set 256 --registry "$base"
fails_with 6 "kivo: The registry refused the change to studio/game (http status: 409: A rollout is running already)" \
    "$kivo" rollout studio/game start 1.0.0 5 --registry "$base"
check "rollout set" sh -c "'$kivo' rollout studio/game set 12 --registry '$base' 2>&1 >/dev/null | grep -qx '1.0.0 reaches 12% of installations; the others keep 1.1.0'"
check "rollout promote" sh -c "'$kivo' rollout studio/game promote --registry '$base' 2>&1 >/dev/null | grep -qx 'No rollout is running for studio/game'"
check "promote made the candidate stable" sh -c "'$kivo' rollout studio/game status --registry '$base' | grep -q '\"stable\":\"1.0.0\"'"
# The launcher's install above was a native download of 1.0.0.
check "analytics table" sh -c "'$kivo' analytics studio/game --registry '$base' >analytics.txt"
check "analytics heading" grep -q '^DAY  *VERSION  *TARGET  *BYTES SERVED  *VERIFIED DOWNLOADS$' analytics.txt
check "analytics row" grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}  1\\.0\\.0  *$platform_key  *[1-9][0-9]*  *1\$" analytics.txt
check "analytics json" sh -c "'$kivo' analytics studio/game --json --registry '$base' | grep -q '\"chart\":{\"days\":\\['"
fails_with 4 "kivo: Expected namespace/project" "$kivo" analytics Studio/game --registry "$base"
KIVO_PUBLISHER_KEY=$(printf 'a%.0s' $(seq 64)) fails_with 7 "$wrong_key" \
    "$kivo" analytics studio/game --registry "$base"

# Connect reads the key from standard input, never from the command line.
key=$(printf 'B%.0s' $(seq 64))
check "connect" sh -c "printf '%s\n' '$key' | '$kivo' account connect other --registry '$base' >/dev/null 2>&1"
fails_with 4 "kivo: Invalid publisher key" sh -c "echo short | '$kivo' account connect other --registry '$base'"
fails_with 4 "kivo: Unknown account action" "$kivo" account Signup other --registry "$base"
check "revoke forgets the key" sh -c "'$kivo' account revoke studio --registry '$base' >/dev/null"
fails_with 8 "kivo: Connect a publisher key first: The specified item could not be found in the key store" \
    "$kivo" account rotate studio --registry "$base"
for command in "rollout studio/game status" "analytics studio/game" "stable studio/game 1.1.0 --previous 1.0.0"; do
    # shellcheck disable=SC2086
    fails_with 8 "kivo: Connect a publisher key first: The specified item could not be found in the key store" \
        "$kivo" $command --registry "$base"
done

# Every check runs before any request.
fails_with 4 "kivo: Unsupported registry" "$kivo" validate --registry https://elsewhere.example \
    --project studio/game --version 1.0.0 --web-dir web
fails_with 4 "kivo: Supply a native file, a platform package, a web folder or a web URL (--file, --native-target, --web-dir or --web-url)" \
    "$kivo" validate --registry "$base" --project studio/game --version 1.0.0
fails_with 4 "kivo: Enter a numeric version" \
    "$kivo" validate --registry "$base" --project studio/game --version stable --web-dir web
for platform in windows-x86_64 linux; do
    fails_with 4 "kivo: Unsupported platform $platform; the platform keys are macos-aarch64, macos-x86_64, linux-aarch64, linux-x86_64" \
        "$kivo" validate --registry "$base" --project studio/game --version 1.0.0 \
        --native-target "$platform=game.tar.gz"
done
# Each platform's package rule: a bundle is no Linux package, a Linux package no bundle.
mkdir -p Game.app/Contents/MacOS
printf '<plist/>' >Game.app/Contents/Info.plist
cp game/game Game.app/Contents/MacOS/game
tar czf bundle.tar.gz Game.app
fails_with 4 "kivo: Invalid archive bundle.tar.gz: Expected a Linux executable with execute permissions at the package root" \
    "$kivo" validate --registry "$base" --project studio/game --version 1.0.0 \
    --native-target linux-x86_64=bundle.tar.gz
fails_with 4 "kivo: Invalid archive game.tar.gz: Expected one top-level macOS .app bundle" \
    "$kivo" validate --registry "$base" --project studio/game --version 1.0.0 \
    --native-target macos-aarch64=game.tar.gz

# A key store that is missing or locked says so, before any request; a locked one is never
# taken for one without the key. (The namespaces stay free: tests/client/account_test.cpp.)
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus fails_with 9 \
    "kivo: No key store is running (Secret Service): Could not connect: No such file or directory" \
    "$kivo" account rotate other --registry "$base"
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus fails_with 9 \
    "kivo: No key store is running (Secret Service): Could not connect: No such file or directory" \
    "$kivo" account signup nobus --registry "$base"
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" \
    >/dev/null
locked="kivo: The key store is locked: unlock it and try again"
fails_with 9 "$locked" "$kivo" account rotate other --registry "$base"
fails_with 9 "$locked" "$kivo" account signup lockedout --registry "$base"
fails_with 9 "$locked" sh -c "printf '%s\n' '$key' | '$kivo' account connect other --registry '$base'"
fails_with 9 "$locked" "$kivo" publish --registry "$base" --project other/game --version 1.0.0 --web-dir web
fails_with 9 "$locked" "$kivo" analytics other/game --registry "$base"
# A key in the environment needs no key store to be read.
KIVO_PUBLISHER_KEY=$(printf 'a%.0s' $(seq 64)) fails_with 7 "$wrong_key" \
    "$kivo" analytics studio/game --registry "$base"

# The headless launcher runs a build and sends its output lines as events on stderr.
KIVO_LAUNCHER_REGISTRY=$base XDG_DATA_HOME=$work/data "$launcher" action \
    '{"op":"build","recipe":{"directory":"/tmp","executable":"sh","args":["-c","echo hi; exit 2"]}}' \
    >build.out 2>build.err || true
check "build-log on stderr" grep -qxF '{"event":"build-log","payload":{"lines":["hi"],"skipped":0,"stream":"stdout"}}' build.err
check "the build's end" test "$(tail -n 1 build.err)" = "Build ended with exit status: 2"

[ "$failures" -eq 0 ] && echo "all publisher command checks passed"
exit "$failures"
