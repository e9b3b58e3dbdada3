# Sourced by the shell tests: a work folder removed at exit, with the development registry the
# test started in $registry_pid stopped first; the counts of passed and failed checks; check.
work=$(mktemp -d)
registry_pid=
cleanup() {
    [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0

check() {  # check NAME CONDITION... : the condition (a command) must succeed
    local name=$1
    shift
    if "$@"; then
        echo "ok   $name"
        passes=$((passes + 1))
    else
        echo "FAIL $name"
        failures=$((failures + 1))
    fi
}
