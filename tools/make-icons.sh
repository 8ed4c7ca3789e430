#!/usr/bin/env bash
# Renders the raster icons from the two SVG marks in ui/assets/public. The
# outputs are committed, so building never needs these tools; run this again
# only after changing the artwork.
#   needs: rsvg-convert (librsvg2-bin), icotool (icoutils)
set -euo pipefail
cd "$(dirname "$0")/.."

public=ui/assets/public
# Icons shown on arbitrary backgrounds (tabs, title bars, the taskbar) use the
# mark on its white tile: the bare mark is dark on transparent and would vanish
# on a dark panel.
tile=$public/icon-white-bg.svg

for tool in rsvg-convert icotool; do
    command -v "$tool" >/dev/null || { echo "make-icons: $tool is missing" >&2; exit 1; }
done

render() { # size output
    rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$tile" --output "$2"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render 64 "$public/favicon.png"
for s in 16 32 48; do render "$s" "$tmp/fav-$s.png"; done
icotool --create --output "$public/favicon.ico" "$tmp"/fav-16.png "$tmp"/fav-32.png "$tmp"/fav-48.png

# The host's window icon.
render 128 src/shell/product-icon-128.png

mkdir -p src/platform/win32/icon
for s in 16 24 32 48 64 256; do render "$s" "src/platform/win32/icon/icon-$s.png"; done
# The Windows executable's icon group: 32-bit images, the largest kept as PNG.
(cd src/platform/win32/icon &&
    icotool --create --output orvane.ico icon-16.png icon-24.png icon-32.png icon-48.png \
        icon-64.png --raw=icon-256.png)

echo "make-icons: done"
