#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: the programs, the
# desktop entry, the icons in the hicolor sizes, the AppStream metadata and the manual pages,
# validated by the desktop's own tools.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=(
    bin/kivo-launcher bin/kivo bin/kivo-devregistry lib/kivo/modules/window.so
    share/applications/example.kivo.launcher.desktop
    share/metainfo/example.kivo.launcher.metainfo.xml
    share/man/man1/kivo-launcher.1.gz share/man/man1/kivo.1.gz share/man/man1/kivo-devregistry.1.gz
    share/doc/kivo/copyright share/doc/kivo/changelog.gz
)
for size in 16 24 32 48 64 128 256 512; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/example.kivo.launcher.png")
done
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
# Exactly these files: nothing of the tests, benchmarks or fuzzers is installed.
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "installed files differ: $(diff <(echo "$wanted") <(echo "$actual") || true)"

for size in 16 24 32 48 64 128 256 512; do
    identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/example.kivo.launcher.png" |
        grep -qx "${size}x${size}" || fail "icon ${size}x${size} has the wrong size"
done

desktop-file-validate "$prefix/share/applications/example.kivo.launcher.desktop"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/example.kivo.launcher.metainfo.xml"

# The version printed by each program is the project's.
version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' \
    "$prefix/share/metainfo/example.kivo.launcher.metainfo.xml" | head -1)
for program in kivo-launcher kivo kivo-devregistry; do
    [ "$("$prefix/bin/$program" --version)" = "$program $version" ] ||
        fail "$program --version is not '$program $version'"
done
# The installed launcher finds its window module beside it: without a display the window
# gets as far as looking for one.
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kivo-launcher" 2>&1 >/dev/null) || true
grep -q '^Start Kivo: cannot open display' <<<"$err" ||
    fail "the installed launcher does not load its window module: $err"
echo "install test passed"
