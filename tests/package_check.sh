#!/usr/bin/env bash
# Checks a built Debian package: the files it installs, the run-time dependencies computed
# from its binaries, and lintian. On a CI machine (CI=true, as root) it also installs the
# package with apt, runs the installed programs and removes it again, leaving no file behind.
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "package check: $*" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

expected=(
    usr/bin/kivo-launcher usr/bin/kivo usr/bin/kivo-devregistry usr/lib/kivo/modules/window.so
    usr/share/applications/example.kivo.launcher.desktop
    usr/share/metainfo/example.kivo.launcher.metainfo.xml
    usr/share/icons/hicolor/16x16/apps/example.kivo.launcher.png
    usr/share/icons/hicolor/512x512/apps/example.kivo.launcher.png
    usr/share/man/man1/kivo-launcher.1.gz usr/share/man/man1/kivo.1.gz
    usr/share/man/man1/kivo-devregistry.1.gz
    usr/share/doc/kivo/copyright usr/share/doc/kivo/changelog.gz
)
for file in "${expected[@]}"; do
    [ -f "$root/$file" ] || fail "missing /$file"
done
# Nothing of the tests or benchmarks ships.
if find "$root" -name '*test*' -o -name '*bench*' -o -name '*fuzz*' | grep -q .; then
    fail "test programs in the package"
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libwebkitgtk-6.0-4 libgtk-4-1 libcurl4 libsqlite3-0 libsodium23 libssl3 libisal2 libc6 libseccomp2 bubblewrap; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library"
done
# The sample game's library, which no program of the package links.
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q libsdl2-2.0-0 <<<"$recommends" || fail "Recommends lacks libsdl2-2.0-0: $recommends"

if command -v lintian >/dev/null; then
    # Errors fail the check; warnings are printed for the packager to read.
    lintian --no-tag-display-limit "$deb" | tee "$root/lintian.txt" || true
    if grep -q '^E:' "$root/lintian.txt"; then fail "lintian reports errors"; fi
fi

if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
    echo "== apt install, run, apt remove"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
    for program in kivo-launcher kivo kivo-devregistry; do
        "/usr/bin/$program" --version | grep -q "$(dpkg-deb -f "$deb" Version)" ||
            fail "$program --version does not print the package version"
    done
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/kivo-launcher 2>&1 >/dev/null) || true
    grep -q '^Start Kivo: cannot open display' <<<"$err" ||
        fail "the installed launcher does not load its window module: $err"
    files=$(dpkg -L kivo | grep -v '^/\.$')
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kivo >/dev/null
    while read -r path; do
        if [ -f "$path" ]; then fail "apt remove left $path"; fi
    done <<<"$files"
fi
echo "== package check passed"
