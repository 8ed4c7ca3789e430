#!/usr/bin/env bash
# Cross-builds the Windows targets with MinGW-w64 and runs their tests under
# Wine. One Wine server is kept for the whole run and always stopped at the
# end, so nothing of Wine outlives the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX=$PWD/build/win64/wineprefix
export WINEDEBUG=-all
# No .NET or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# With a locale that is not generated, Wine mangles names beyond ASCII.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# The build-time generators run on this machine: they come from the native
# build, as does the interface build they embed.
cmake --preset debug >/dev/null
cmake --build --preset debug -j2 --target orvane-embed-assets orvane-icon-rgba
[[ -f ui/dist/index.html ]] || (cd ui && npx vite build --logLevel warn)

loader=/usr/lib/wine/wine64
[[ -x $loader ]] || loader=$(command -v wine64 || command -v wine)

mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p
# The first command sets the prefix up (10 to 15 s once) and starts Wine's
# background services; started here, they do not hold the test runner's
# pipes open later.
"$loader" cmd /c exit >/dev/null 2>&1 || true
# Without a display Wine refuses to create windows unless its null graphics
# driver is chosen; the server is restarted for it to apply.
"$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
# The restart stopped the background services too: start them again here, or
# the first test program run by the build (test discovery) starts them and
# they hold its pipes open until the discovery times out.
"$loader" cmd /c exit >/dev/null 2>&1 || true

cmake --preset win64 >/dev/null
cmake --build --preset win64 -j2
# A test under Wine that times out once (seen on a prefix's first run, never
# again on rerun) gets one more try; a second failure fails the run.
ctest --preset win64 -j2 --repeat until-pass:2
