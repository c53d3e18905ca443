#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what the desktop needs: the program, which
# finds its library there, and the desktop entry that makes it the handler of quorvel: links.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quorvel"
libraries=$(ldd "$prefix/bin/quorvel")
grep -q "$prefix/.*libApp.so" <<<"$libraries" || { echo "quorvel does not load the installed libApp.so" >&2; exit 1; }
entry="$prefix/share/applications/quorvel.desktop"
grep -qx 'Exec=quorvel %u' "$entry"
grep -qx 'MimeType=x-scheme-handler/quorvel;' "$entry"
grep -qx 'Icon=quorvel' "$entry"
test -s "$prefix/share/icons/hicolor/64x64/apps/quorvel.png"
echo "installed and checked under $prefix"
