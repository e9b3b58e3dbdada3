#!/usr/bin/env bash
# The headless front end as a user runs it: one action per call, JSON on stdout, the failure
# text as the last line of stderr.
set -u
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOME=$work/home
failures=0

expect() {  # expect NAME WANT_EXIT WANT_TEXT -- ACTION
    local name=$1 want_exit=$2 want=$3 action=$5 out err code
    out=$("$launcher" action "$action" 2>"$work/err"); code=$?
    err=$(tail -n 1 "$work/err")
    local got=$out
    [ "$want_exit" -ne 0 ] && got=$err
    if [ "$code" -ne "$want_exit" ] || [ "$got" != "$want" ]; then
        echo "FAIL $name: exit $code, got '$got', want exit $want_exit '$want'"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

expect host 0 '"macos-aarch64"' -- '{"op":"host"}'
[ -f "$work/data/example.kivo.launcher/launcher.sqlite3" ] || { echo "FAIL store not in data dir"; failures=$((failures + 1)); }
expect empty-recipes 0 '[]' -- '{"op":"recipes"}'
expect save 0 'null' -- '{"op":"save","recipe":{"project":"fernhill/kestrel","title":"Kestrel"}}'
expect recipes 0 '[{"archives":{},"args":[],"controls":"","cover":"","description":"","directory":"","executable":"","project":"fernhill/kestrel","required":[],"title":"Kestrel","version":"","web":""}]' -- '{"op":"recipes"}'
expect bad-project 1 'Expected namespace/project' -- '{"op":"save","recipe":{"project":"kestrel"}}'
expect unknown-op 1 'invalid argument "action" for command "dispatch": unknown op "fly", expected one of host, catalog, library, recipes, game, history, install, play_local, play_web, bookmark, uninstall, pin, save, build, cancel, validate, publish, analytics, rollout, select, account, copy_link, pick_directory' -- '{"op":"fly"}'

# A data directory that cannot be created stops even "host".
: > "$work/blocked"
XDG_DATA_HOME=$work/blocked expect unusable-data-dir 1 'Not a directory (os error 20)' -- '{"op":"host"}'

# Without a display the headless front end still works; its folder chooser answers nothing.
DISPLAY= WAYLAND_DISPLAY= expect no-chooser 0 'null' -- '{"op":"pick_directory"}'

# The window needs a display; without one the launcher stops with the shell's reason.
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>&1 >/dev/null); code=$?
if [ "$code" -ne 1 ] || [[ "$(tail -n 1 <<<"$err")" != "Start Kivo: "* ]]; then
    echo "FAIL window without display: exit $code, '$err'"; failures=$((failures + 1))
else
    echo "ok   window-without-display"
fi

"$launcher" --bogus >/dev/null 2>&1; code=$?
[ "$code" -eq 2 ] || { echo "FAIL usage exit $code"; failures=$((failures + 1)); }

total=12
echo "$((total - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
