#!/usr/bin/env bash
# Renders the committed raster icons from the mark on its white tile,
# ui/assets/public/icon-white-bg.svg, the one source of every icon: the
# interface's favicons and the Windows executable's icon group. Building never
# needs this script (the window icon is rendered from the same mark at build
# time); run it again only after changing the artwork.
#   needs: a native build of orvane-icon-rgba (built here), icotool (icoutils)
set -euo pipefail
cd "$(dirname "$0")/.."

public=ui/assets/public
# Icons shown on arbitrary backgrounds (tabs, title bars, the taskbar) use the
# mark on its white tile: the bare mark is dark on transparent and would vanish
# on a dark panel.
tile=$public/icon-white-bg.svg

command -v icotool >/dev/null || { echo "make-icons: icotool is missing" >&2; exit 1; }
cmake --preset debug >/dev/null
cmake --build --preset debug --target orvane-icon-rgba >/dev/null
tool=build/debug/src/lib/orvane-icon-rgba

render() { # size output
    "$tool" --png "$1" "$2" "$tile"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render 64 "$public/favicon.png"
for s in 16 32 48; do render "$s" "$tmp/fav-$s.png"; done
icotool --create --output "$public/favicon.ico" "$tmp"/fav-16.png "$tmp"/fav-32.png "$tmp"/fav-48.png

# The Windows executable's icon group: 32-bit images, the largest kept as PNG.
for s in 16 24 32 48 64 256; do render "$s" "$tmp/icon-$s.png"; done
(cd "$tmp" &&
    icotool --create --output icon.ico icon-16.png icon-24.png icon-32.png icon-48.png \
        icon-64.png --raw=icon-256.png)
mkdir -p src/desktop/win32
cp "$tmp/icon.ico" src/desktop/win32/orvane.ico

echo "make-icons: done"
