#!/usr/bin/env bash
# The headless front end as a user runs it: one action per call, JSON on stdout, the failure
# text as the last line of stderr.
set -u
launcher=$1
source "$(dirname "$0")/support/shell_checks.sh"
export XDG_DATA_HOME=$work/data HOME=$work/home

# Compares one run's exit status and answer (stdout on success, the last line of stderr on
# failure) with what was wanted.
judge() {  # judge NAME WANT_EXIT WANT_TEXT CODE OUT
    local name=$1 want_exit=$2 want=$3 code=$4 got=$5
    [ "$want_exit" -ne 0 ] && got=$(tail -n 1 "$work/err")
    if [ "$code" -ne "$want_exit" ] || [ "$got" != "$want" ]; then
        echo "FAIL $name: exit $code, got '$got', want exit $want_exit '$want'"
        failures=$((failures + 1))
    else
        echo "ok   $name"
        passes=$((passes + 1))
    fi
}

expect() {  # expect NAME WANT_EXIT WANT_TEXT -- ACTION
    local out code
    out=$("$launcher" action "$5" 2>"$work/err"); code=$?
    judge "$1" "$2" "$3" "$code" "$out"
}

# This machine's own key, as the kernel names its processor.
key="\"linux-$(uname -m | sed 's/^arm64$/aarch64/')\""
expect host 0 "$key" -- '{"op":"host"}'
[ -f "$work/data/example.kivo.launcher/launcher.sqlite3" ] || { echo "FAIL store not in data dir"; failures=$((failures + 1)); }
expect empty-recipes 0 '[]' -- '{"op":"recipes"}'
expect save 0 'null' -- '{"op":"save","recipe":{"project":"fernhill/kestrel","title":"Kestrel"}}'
expect recipes 0 '[{"archives":{},"args":[],"controls":"","cover":"","description":"","directory":"","executable":"","project":"fernhill/kestrel","required":[],"title":"Kestrel","version":"","web":""}]' -- '{"op":"recipes"}'
expect bad-project 1 'Expected namespace/project' -- '{"op":"save","recipe":{"project":"kestrel"}}'
expect unknown-op 1 'invalid argument "action" for command "dispatch": unknown op "fly", expected one of host, catalog, library, recipes, game, history, install, play_local, play_web, bookmark, uninstall, pin, save, build, cancel, validate, publish, analytics, rollout, select, account, copy_link, pick_directory, repair, cancel_install, downloads, settings, set_settings, game_log, game_settings, sizes, updates, build_log, desktop_entry' -- '{"op":"fly"}'
expect repair-not-installed 1 'Game is not in your library' -- '{"op":"repair","project":"fernhill/kestrel","version":"1.0.0"}'

# "-" reads the action from standard input (up to 1 MiB), so secrets stay out of ps.
stdin_action() {  # stdin_action NAME WANT_EXIT WANT_TEXT : the action comes on stdin
    local out code
    out=$("$launcher" action - 2>"$work/err"); code=$?
    judge "$1" "$2" "$3" "$code" "$out"
}
printf '%s' '{"op":"host"}' >"$work/host.json"
stdin_action stdin 0 "$key" <"$work/host.json"
# Exactly 1 MiB is read; one byte more is refused before anything is set up.
{ cat "$work/host.json"; head -c $((1048576 - 13)) /dev/zero | tr '\0' ' '; } >"$work/1MiB.json"
stdin_action stdin-1MiB 0 "$key" <"$work/1MiB.json"
printf ' ' >>"$work/1MiB.json"
XDG_DATA_HOME=$work/big stdin_action stdin-too-big 1 'The action on standard input is larger than 1 MiB' <"$work/1MiB.json"
[ ! -e "$work/big" ] || { echo "FAIL too big an action created the data folder"; failures=$((failures + 1)); }
stdin_action stdin-empty 1 "invalid argument \"action\" for command \"dispatch\": parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal" </dev/null

# A data directory that cannot be created stops even "host".
: > "$work/blocked"
XDG_DATA_HOME=$work/blocked expect unusable-data-dir 1 'Not a directory (os error 20)' -- '{"op":"host"}'

# A library of an earlier version that cannot be moved out of the cache folder stops start-up
# (an empty library would start at the new place), and stays where it was.
mkdir -p "$work/mover/.cache/example.kivo.cli/libraries/0" "$work/mover-data/example.kivo.launcher"
: > "$work/mover-data/example.kivo.cli"
HOME=$work/mover XDG_DATA_HOME=$work/mover-data expect unmovable-library 1 \
    'The library could not be moved out of the cache folder: File exists (os error 17)' -- '{"op":"host"}'
[ -d "$work/mover/.cache/example.kivo.cli/libraries/0" ] || { echo "FAIL the unmovable library went"; failures=$((failures + 1)); }

# Without a display the headless front end still works; its folder chooser answers nothing.
DISPLAY= WAYLAND_DISPLAY= expect no-chooser 0 'null' -- '{"op":"pick_directory"}'

# The window needs a display; without one the launcher stops with the shell's reason.
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>&1 >/dev/null); code=$?
if [ "$code" -ne 1 ] || [[ "$(tail -n 1 <<<"$err")" != "Start Kivo: "* ]]; then
    echo "FAIL window without display: exit $code, '$err'"; failures=$((failures + 1))
else
    echo "ok   window-without-display"
    passes=$((passes + 1))
fi

"$launcher" --bogus >/dev/null 2>&1; code=$?
[ "$code" -eq 2 ] || { echo "FAIL usage exit $code"; failures=$((failures + 1)); }

# The registry is chosen before anything else: a refused one stops start-up and creates
# nothing.
KIVO_LAUNCHER_REGISTRY=https://registry.other.example XDG_DATA_HOME=$work/refused \
    expect other-registry 1 'Unsupported registry' -- '{"op":"host"}'
KIVO_LAUNCHER_REGISTRY=http://localhost:8080// XDG_DATA_HOME=$work/refused \
    expect two-trailing-slashes 1 'Unsupported registry' -- '{"op":"host"}'
KIVO_LAUNCHER_REGISTRY= XDG_DATA_HOME=$work/refused \
    expect empty-registry 1 'Bad scheme' -- '{"op":"host"}'
check refused-creates-nothing [ ! -e "$work/refused" ]

# A development registry keeps its own store, one per base URL.
sandbox() { printf '%s/data/example.kivo.launcher/sandbox/%s' "$work" \
    "$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)"; }
KIVO_LAUNCHER_REGISTRY=http://localhost:8080 expect dev-recipes 0 '[]' -- '{"op":"recipes"}'
check dev-store [ -f "$(sandbox http://localhost:8080)/launcher.sqlite3" ]
# A trailing "/" names the same registry, and so the same store.
KIVO_LAUNCHER_REGISTRY=http://localhost:8080 expect dev-save 0 'null' -- '{"op":"save","recipe":{"project":"fernhill/slash"}}'
KIVO_LAUNCHER_REGISTRY=http://localhost:8080/ expect trailing-slash 0 '[{"archives":{},"args":[],"controls":"","cover":"","description":"","directory":"","executable":"","project":"fernhill/slash","required":[],"title":"","version":"","web":""}]' -- '{"op":"recipes"}'
KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:8080 expect dev-host 0 "$key" -- '{"op":"host"}'
check second-dev-store [ -f "$(sandbox http://127.0.0.1:8080)/launcher.sqlite3" ]

# Registry reads against static answers served on loopback.
if command -v python3 >/dev/null; then
    site=$work/site
    mkdir -p "$site/v2/fernhill/kestrel/release"
    printf '{"games":[{"project":"fernhill/kestrel"}],"next":null}' > "$site/v2/games"
    release='{"project":"fernhill/kestrel","version":"1.2.3","web":true}'
    printf '%s' "$release" > "$site/v2/fernhill/kestrel/release/1.2.3"
    printf '%s' "$release" > "$site/v2/fernhill/kestrel/release/stable"
    printf '{"releases":[{"version":"1.2.3"}]}' > "$site/v2/fernhill/kestrel/releases"
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" >"$work/server.log" 2>&1 &
    server=$!
    trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
        [ -n "$port" ] && break
        sleep 0.05
    done
    export KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:$port
    expect catalog 0 '[{"project":"fernhill/kestrel"}]' -- '{"op":"catalog"}'
    expect game 0 "$release" -- '{"op":"game","project":"fernhill/kestrel","version":"1.2.3"}'
    check no-id-yet [ ! -e "$work/home/.local/state/example.kivo.cli/installation-id" ]
    expect stable 0 "$release" -- '{"op":"game","project":"fernhill/kestrel","version":"stable"}'
    check id-made [ -f "$work/home/.local/state/example.kivo.cli/installation-id" ]
    expect history 0 '{"releases":[{"version":"1.2.3"}]}' -- '{"op":"history","project":"fernhill/kestrel"}'
    # What the registry does not have is named, whatever asked for it.
    expect missing-release 1 'fernhill/kestrel has no release 9.9.9 on this registry' -- '{"op":"game","project":"fernhill/kestrel","version":"9.9.9"}'
    expect unknown-game 1 'No game named mystudio/nothing on this registry' -- '{"op":"game","project":"mystudio/nothing","version":"stable"}'
    expect unknown-game-install 1 'No game named mystudio/nothing on this registry' -- '{"op":"install","project":"mystudio/nothing","version":"stable","pin":false}'
    expect unknown-game-history 1 'No game named mystudio/nothing on this registry' -- '{"op":"history","project":"mystudio/nothing"}'
    expect bad-selector 1 'Expected a release version' -- '{"op":"game","project":"fernhill/kestrel","version":"latest"}'
    expect game-needs-version 1 'invalid argument "action" for command "dispatch": missing field "version"' -- '{"op":"game","project":"fernhill/kestrel"}'
    kill $server
    wait $server 2>/dev/null
    expect registry-down 1 "The registry 127.0.0.1:$port cannot be reached: it may be down" -- '{"op":"game","project":"fernhill/kestrel","version":"stable"}'
    unset KIVO_LAUNCHER_REGISTRY
else
    skipped="registry reads: no python3 to serve them"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] || exit 1
# 77 tells ctest that part of the test did not run (SKIP_RETURN_CODE).
if [ -n "${skipped:-}" ]; then
    echo "SKIPPED $skipped"
    exit 77
fi
