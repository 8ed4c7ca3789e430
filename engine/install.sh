#!/usr/bin/env bash
# Puts the engine where the host looks for it, <home>/.orvane/bin/orvane,
# unless one is there already, with a llama-server and the RPC worker
# (ggml-rpc-server) beside it when none is on PATH: the build of this checkout,
# in place of another one. Home: "USERPROFILE", else "HOME", else the user database, as the host
# resolves it.
#
#   engine/install.sh [BUILT_ORVANE]     (default build/release/engine/orvane)
set -euo pipefail
cd "$(dirname "$0")/.."
built=${1:-build/release/engine/orvane}

if [[ -v USERPROFILE ]]; then
    home=$USERPROFILE
elif [[ -v HOME ]]; then
    home=$HOME
else
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
fi
bin=$home/.orvane/bin
mkdir -p "$bin"

# Copied under a temporary name first, so an interrupted copy never leaves a
# half-written program where the host would start it.
place() {
    install -m 755 "$1" "$bin/.$2.tmp"
    mv "$bin/.$2.tmp" "$bin/$2"
    echo "engine: installed $bin/$2"
}

if [[ -e $bin/orvane ]]; then
    echo "engine: keeping $bin/orvane"
else
    place "$built" orvane
fi

server=$(engine/build-llama-server.sh)
if [[ $server == "$(command -v llama-server || true)" ]]; then
    echo "engine: using $server from PATH"
    exit 0
fi
built_bin=${server%/*}
if cmp -s "$server" "$bin/llama-server"; then
    echo "engine: keeping $bin/llama-server (the same build)"
    exit 0
fi
# llama-server comes with its programs, its shared libraries and ggml's
# backend modules, which it finds beside itself: the whole set is replaced
# together, the server last, and modules of an older set are removed (ggml
# loads whatever module it finds there).
shopt -s nullglob
for old in "$bin"/libggml*.so* "$bin"/libllama*.so* "$bin"/libmtmd*.so*; do
    [[ -e $built_bin/${old##*/} ]] || { rm -f "$old"; echo "engine: removed ${old##*/} of an older build"; }
done
for file in "$built_bin"/*.so*; do
    cp -a "$file" "$bin/.${file##*/}.tmp"
    mv -T "$bin/.${file##*/}.tmp" "$bin/${file##*/}"
done
for program in ggml-rpc-server llama-fit-params llama-server; do
    [[ -x $built_bin/$program ]] && place "$built_bin/$program" "$program"
done
