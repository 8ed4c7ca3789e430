#!/usr/bin/env bash
# Builds the Windows installer and tests it under Wine: install, the engine
# the host finds and starts, serving and replacing a model, the pull tests of
# the Linux engine run against the installed orvane.exe, an upgrade, and
# uninstalling. One fresh Wine prefix for the run (build/win64/package-prefix),
# in a private network namespace: the tests listen on loopback ports, 8080
# included, and Wine's sockets belong to its wineserver, which must share the
# namespace with the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} != --inside ]]; then
    msi=$(scripts/build-windows.sh)
    # The host's engine commands, built for Windows with the tests.
    cmake --preset win64 >/dev/null
    cmake --build --preset win64 -j2 --target orvane-engine-search
    # An upgrade: the same files as the next version.
    version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    next=${version%.*}.$(( ${version##*.} + 1 ))
    upgrade=$PWD/build/win64-release/orvane-$next-upgrade-test.msi
    (cd build/win64-release/msi && wixl --arch x64 -D Version="$next" -o "$upgrade" "$OLDPWD/packaging/windows/orvane.wxs")
    exec unshare -n bash "$0" --inside "$msi" "$upgrade" "$next"
fi

ip link set lo up
export ORVANE_MSI=$2 ORVANE_MSI_UPGRADE=$3 ORVANE_MSI_UPGRADE_VERSION=$4
export WINEPREFIX=$PWD/build/win64/package-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
loader=/usr/lib/wine/wine64
[[ -x $loader ]] || loader=$(command -v wine64 || command -v wine)
export ORVANE_WINE_LOADER=$loader
export ORVANE_ENGINE_SEARCH=$PWD/build/win64/tests/engine/win64/orvane-engine-search.exe

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
# Everything Wine started (the servers the tests leave running included)
# ends with the run.
trap 'wineserver -k 2>/dev/null || true' EXIT
# Sets the prefix up (10 to 15 s) and starts Wine's background services here,
# not inside a test whose pipes they would hold open.
"$loader" cmd /c exit >/dev/null 2>&1 || true
# Without a display, Wine makes windows (a console program's hidden console
# included) only with its null graphics driver; the server restarts for it.
"$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
"$loader" cmd /c exit >/dev/null 2>&1 || true
export ORVANE_WINE_USER=$(id -un)
export ORVANE_WINE_HOME=$WINEPREFIX/drive_c/users/$ORVANE_WINE_USER

node --test --test-concurrency=1 tests/engine/win64/install.wine.mjs
echo "== Windows: the pull tests against the installed orvane.exe"
ORVANE_BIN=$PWD/tests/engine/win64/orvane-wine \
    ORVANE_WINE_EXE=$ORVANE_WINE_HOME/AppData/Local/Programs/Orvane/orvane-cli/bin/orvane.exe \
    node --test tests/engine/pull.test.mjs
node --test --test-concurrency=1 tests/engine/win64/uninstall.wine.mjs
