#!/usr/bin/env bash
# Builds the Windows installer: the host and the engine cross-built in
# release with MinGW-w64, llama-server.exe with its libraries and backend
# modules from the pinned source (cached by commit and options), all packed by
# wixl into build/orvane-VERSION-x64.msi. Prints the
# installer's path on standard output; everything else goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows: $*" >&2; }

bash scripts/deps.sh >&2

# The build-time generators run on this machine, as does the interface build
# they embed.
{
    cmake --preset debug >/dev/null
    cmake --build --preset debug -j2 --target orvane-embed-assets orvane-icon-rgba
    [[ -f ui/dist/index.html ]] || (cd ui && npx vite build --logLevel warn)
    cmake --preset win64-release >/dev/null
    cmake --build --preset win64-release -j2 --target orvane-desktop orvane
} >&2
server=$(engine/build-llama-server.sh --windows)

version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { say "no version in CMakeLists.txt"; exit 1; }
# wixl takes its sources by relative names, from the folder it runs in.
stage=build/win64-release/msi
rm -rf "$stage"
mkdir -p "$stage"
cp build/win64-release/orvane-desktop.exe build/win64-release/engine/orvane.exe "$stage/"
cp "$server" "$stage/llama-server.exe"
cp "${server%/*}/ggml-rpc-server.exe" "$stage/ggml-rpc-server.exe"
cp src/desktop/win32/orvane.ico "$stage/"
# What llama-server needs beside it: llama-fit-params, its libraries and
# ggml's backends as modules (the processor's variants, Vulkan, RPC), listed
# for the installer by name, as they are built.
{
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<Include>'
    count=0
    for file in "${server%/*}"/llama-fit-params.exe "${server%/*}"/*.dll; do
        cp "$file" "$stage/"
        count=$((count + 1))
        echo "  <File Id=\"EngineFile$count\" Name=\"${file##*/}\" Source=\"${file##*/}\" />"
    done
    echo '</Include>'
} >"$stage/engine-files.wxi"
x86_64-w64-mingw32-strip "$stage/orvane-desktop.exe" "$stage/orvane.exe"

msi=build/orvane-$version-x64.msi
(cd "$stage" && wixl --arch x64 -D Version="$version" -o ../orvane.msi "$OLDPWD/packaging/windows/orvane.wxs") >&2
mv build/win64-release/orvane.msi "$msi"
say "built $msi ($(( $(stat -c %s "$msi") / 1048576 )) MiB, $(stat -c %s "$msi") bytes)"
echo "$PWD/$msi"
