#!/usr/bin/env bash
# Builds the Windows installer and tests it under Wine: install, the engine
# the host finds and starts, serving and replacing a model, the pull and
# documents tests of the Linux engine run against the installed orvane.exe,
# the host's document commands, an upgrade, and uninstalling. One fresh Wine
# prefix for the run (build/win64/package-prefix), in a private network
# namespace: the tests listen on loopback ports, 8080 included, and Wine's
# sockets belong to its wineserver, which must share the namespace with the
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} != --inside ]]; then
    msi=$(scripts/build-windows.sh)
    # The host's engine commands, built for Windows with the tests.
    cmake --preset win64 >/dev/null
    cmake --build --preset win64 -j2 --target orvane-engine-search orvane-document-commands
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
source scripts/wine-env.sh
export ORVANE_WINE_LOADER=$loader
export ORVANE_ENGINE_SEARCH=$PWD/build/win64/tests/engine/win64/orvane-engine-search.exe
export ORVANE_DOCUMENT_COMMANDS=$PWD/build/win64/tests/engine/win64/orvane-document-commands.exe

# A fresh prefix for each run; everything Wine started (the servers the
# tests leave running included) ends with the run.
rm -rf "$WINEPREFIX"
wine_prefix_ready
export ORVANE_WINE_USER=$(id -un)
export ORVANE_WINE_HOME=$WINEPREFIX/drive_c/users/$ORVANE_WINE_USER

node --test --test-concurrency=1 tests/engine/win64/install.wine.mjs
echo "== Windows: the installed engine on the processor and, with a display, on a Vulkan device"
node --test --test-concurrency=1 tests/engine/win64/gpu.wine.mjs
echo "== Windows: the pull tests against the installed orvane.exe"
ORVANE_BIN=$PWD/tests/engine/win64/orvane-wine \
    ORVANE_WINE_EXE=$ORVANE_WINE_HOME/AppData/Local/Programs/Orvane/orvane-cli/bin/orvane.exe \
    node --test tests/engine/pull.test.mjs
echo "== Windows: the documents tests against the installed orvane.exe and host commands"
ORVANE_BIN=$PWD/tests/engine/win64/orvane-wine \
    ORVANE_WINE_EXE=$ORVANE_WINE_HOME/AppData/Local/Programs/Orvane/orvane-cli/bin/orvane.exe \
    node --test --test-concurrency=1 tests/engine/documents.test.mjs tests/engine/win64/documents.wine.mjs
node --test --test-concurrency=1 tests/engine/win64/uninstall.wine.mjs
