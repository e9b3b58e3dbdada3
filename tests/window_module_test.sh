#!/usr/bin/env bash
# The window's libraries (GTK, WebKitGTK and what they bring) are loaded only to open the
# window: the headless front end, --help and --version run without them. The window module is
# found beside the launcher's own program file, and one that is missing, damaged or of another
# build stops the window with a clear message.
#   window_module_test.sh LAUNCHER MODULE FOREIGN_MODULE
set -u
launcher=$(realpath "$1")
module=$(realpath "$2")
foreign=$(realpath "$3")
source "$(dirname "$0")/support/shell_checks.sh"
export XDG_DATA_HOME=$work/data HOME=$work/home

# The dynamic loader names every library it loads; the window's must not be among them.
window_libraries='lib(gtk-4|webkitgtk|javascriptcoregtk|gdk_pixbuf|gst|soup-3|cairo|pango|EGL|GL)'
loads_no_window_library() {  # loads_no_window_library ARG...
    LD_DEBUG=libs "$launcher" "$@" >/dev/null 2>"$work/libs"
    # The probe itself works: the C library is seen being loaded.
    grep -q 'calling init: .*libc\.so' "$work/libs" || return 1
    ! grep -E "calling init: .*/$window_libraries" "$work/libs"
}
check headless-action-loads-no-window-library loads_no_window_library action '{"op":"library"}'
check version-loads-no-window-library loads_no_window_library --version
check help-loads-no-window-library loads_no_window_library --help

# A copy of the launcher in a tree of its own, where the module belongs beside it as in the
# build tree and the installed tree.
relative=$(realpath --relative-to="$(dirname "$launcher")" "$module")
tree=$work/tree
mkdir -p "$tree/bin"
cp "$launcher" "$tree/bin/kivo-launcher"
placed=$(realpath -m "$tree/bin/$relative")
mkdir -p "$(dirname "$placed")"

# Without its module the copy still runs every headless action.
check headless-without-module \
    [ "$("$tree/bin/kivo-launcher" action '{"op":"library"}' 2>/dev/null)" = '[]' ]

window_stops() {  # window_stops NAME WANT_PREFIX [PROGRAM]: the window ends with WANT_PREFIX
    local name=$1 want=$2 program=${3:-$tree/bin/kivo-launcher} err code
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>&1 >/dev/null); code=$?
    if [ "$code" -ne 1 ] || [[ "$(tail -n 1 <<<"$err")" != "$want"* ]]; then
        echo "FAIL $name: exit $code, '$err', want exit 1 and '$want…'"
        failures=$((failures + 1))
    else
        echo "ok   $name"
        passes=$((passes + 1))
    fi
}

cannot_load="Start Kivo: cannot load the window module: $placed: "
window_stops missing-module "$cannot_load"
head -c 4096 "$module" >"$placed"
window_stops truncated-module "$cannot_load"
printf 'not a library\n' >"$placed"
window_stops text-as-module "$cannot_load"
zlib=$(ldd "$launcher" | awk '/libz\.so/ {print $3}')
cp "$zlib" "$placed"
window_stops library-without-entry "Start Kivo: $placed is not a Kivo window module"
cp "$foreign" "$placed"
window_stops module-of-another-build \
    "Start Kivo: the window module $placed belongs to another version of Kivo"

# The real module, beside the copy rather than in the build tree, loads and reaches the
# window's own start: here it finds no display.
cp "$module" "$placed"
window_stops module-beside-program "Start Kivo: cannot open display"
# A link to the program elsewhere (as /usr/games/… might be) still finds the module beside
# the program itself.
mkdir -p "$work/elsewhere"
ln -s "$tree/bin/kivo-launcher" "$work/elsewhere/kivo-launcher"
window_stops module-through-link "Start Kivo: cannot open display" "$work/elsewhere/kivo-launcher"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
