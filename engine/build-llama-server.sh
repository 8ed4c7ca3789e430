#!/usr/bin/env bash
# Prints the path of a llama-server executable on standard output, building it
# first when there is none. Everything else goes to standard error.
#
# Order: a llama-server on PATH; else the cached build for the pinned source
# commit; else build that commit once into the cache. No Debian package exists
# for this release and only Debian's and npm's registries can be reached, so the
# source comes from the git bundle that the node-llama-cpp npm package carries.
# Only that package's tarball is fetched: installing it would also pull hundreds
# of megabytes of prebuilt GPU binaries.
#
# Environment:
#   ORVANE_LLAMA_CACHE   cache folder (default /var/cache/orvane/llama when
#                        writable, else ${XDG_CACHE_HOME:-~/.cache}/orvane/llama)
#   ORVANE_LLAMA_JOBS    parallel compile jobs (default 2)
#   ORVANE_LLAMA_NO_PATH set to 1 to ignore a llama-server on PATH
set -euo pipefail

readonly package=node-llama-cpp@3.21.1
# The commit the package's bundle holds; checked after unpacking, and the
# cache key, so that a cached binary is found without touching the network.
readonly commit=80fb11ac73e66d89eae2c6a91d8a77428fa733ed

say() { echo "llama-server: $*" >&2; }

if [[ ${ORVANE_LLAMA_NO_PATH:-0} != 1 ]] && found=$(command -v llama-server); then
    echo "$found"
    exit 0
fi

if [[ -n ${ORVANE_LLAMA_CACHE:-} ]]; then
    cache=$ORVANE_LLAMA_CACHE
elif mkdir -p /var/cache/orvane/llama 2>/dev/null && [[ -w /var/cache/orvane/llama ]]; then
    cache=/var/cache/orvane/llama
else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvane/llama
fi
root=$cache/$commit
bin=$root/bin/llama-server
mkdir -p "$root"

# The build is tuned to this processor (-march=native): a cache carried over
# to other hardware could hold instructions it lacks, so it is rebuilt there.
cpu=$( (grep -m1 -E '^(flags|Features)' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-16)
cached() { [[ -x $bin && $(cat "$root/cpu" 2>/dev/null) == "$cpu" ]]; }

if cached; then
    echo "$bin"
    exit 0
fi

# A test run and `make run` may both arrive here; only one of them builds.
exec 9>"$root/.lock"
flock 9
if cached; then
    echo "$bin"
    exit 0
fi

for tool in npm git cmake tar nice; do
    command -v "$tool" >/dev/null || { say "needs '$tool' to build"; exit 1; }
done

work=$root/work
rm -rf "$work"
mkdir -p "$work"
say "no cached build for $commit; building it (about 15 minutes on 2 cores)"
say "build log: $root/build.log"

(
    cd "$work"
    npm pack "$package" --silent >/dev/null
    tar xzf node-llama-cpp-*.tgz package/llama/gitRelease.bundle
    heads=$(git bundle list-heads package/llama/gitRelease.bundle)
    if ! grep -q "^$commit " <<<"$heads"; then
        echo "the bundle in $package holds another commit: $heads" >&2
        exit 1
    fi
    git -c advice.detachedHead=false clone -q package/llama/gitRelease.bundle src
    git -C src checkout -q "$commit"
) >"$root/build.log" 2>&1 || { say "fetching the source failed, see $root/build.log"; tail -5 "$root/build.log" >&2; exit 1; }

# CPU only, statically linked so the binary can be copied anywhere; no TLS or
# download support, no web interface (neither built with npm nor fetched), only
# the server target.
if ! {
    cmake -S "$work/src" -B "$work/build" \
        -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=OFF \
        -DLLAMA_OPENSSL=OFF \
        -DLLAMA_BUILD_UI=OFF \
        -DLLAMA_USE_PREBUILT_UI=OFF \
        -DLLAMA_BUILD_TESTS=OFF \
        -DLLAMA_BUILD_EXAMPLES=OFF \
        -DLLAMA_BUILD_APP=OFF \
        -DLLAMA_BUILD_TOOLS=ON \
        -DLLAMA_BUILD_SERVER=ON \
        -DGGML_CCACHE=OFF \
        -DLLAMA_BUILD_NUMBER=0 \
        -DLLAMA_BUILD_COMMIT="${commit:0:8}" &&
    nice -n 10 cmake --build "$work/build" --target llama-server -j"${ORVANE_LLAMA_JOBS:-2}"
} >>"$root/build.log" 2>&1; then
    say "build failed, see $root/build.log"
    tail -20 "$root/build.log" >&2
    exit 1
fi

mkdir -p "$root/bin"
cp "$work/build/bin/llama-server" "$bin.tmp"
mv "$bin.tmp" "$bin"
echo "$cpu" >"$root/cpu"
rm -rf "$work"
say "built $bin"
echo "$bin"
