#!/usr/bin/env bash
# Puts the engine where the host looks for it, <home>/.orvane/bin/orvane,
# unless one is there already, with a llama-server and the RPC worker
# (ggml-rpc-server) beside it when none is on PATH. Home: "USERPROFILE", else "HOME", else the user database, as the host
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
else
    [[ -e $bin/llama-server ]] || place "$server" llama-server
    # Built with it, and only as new: an older one may lack the worker.
    worker=${server%/*}/ggml-rpc-server
    if [[ -x $worker ]] && ! cmp -s "$worker" "$bin/ggml-rpc-server"; then
        place "$worker" ggml-rpc-server
    fi
fi
