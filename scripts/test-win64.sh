#!/usr/bin/env bash
# Cross-builds the Windows targets with MinGW-w64 and runs their tests under
# Wine. One Wine server is kept for the whole run and always stopped at the
# end, so nothing of Wine outlives the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX=$PWD/build/win64/wineprefix
source scripts/wine-env.sh

# The build-time generators run on this machine: they come from the native
# build, as does the interface build they embed.
cmake --preset debug >/dev/null
cmake --build --preset debug -j2 --target orvane-embed-assets orvane-icon-rgba
[[ -f ui/dist/index.html ]] || (cd ui && npx vite build --logLevel warn)

wine_prefix_ready

cmake --preset win64 >/dev/null
cmake --build --preset win64 -j2
# A test under Wine that times out once (seen on a prefix's first run, never
# again on rerun) gets one more try; a second failure fails the run.
ctest --preset win64 -j2 --repeat until-pass:2
