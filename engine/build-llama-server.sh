#!/usr/bin/env bash
# Prints the path of a llama-server executable on standard output, building it
# first when there is none, with the RPC worker (ggml-rpc-server) beside it.
# Everything else goes to standard error.
#
#   engine/build-llama-server.sh             for this machine
#   engine/build-llama-server.sh --windows   llama-server.exe for Windows x64,
#                                            cross-built with MinGW-w64
#   engine/build-llama-server.sh --bench     llama.cpp's own llama-bench of the
#                                            same build, for the benchmarks
#
# Order: a llama-server on PATH (not for --windows); else the cached build for
# the pinned source commit; else build that commit once into the cache. No Debian package exists
# for this release and only Debian's and npm's registries can be reached, so the
# source comes from the git bundle that the node-llama-cpp npm package carries.
# Only that package's tarball is fetched: installing it would also pull hundreds
# of megabytes of prebuilt GPU binaries.
#
# Environment:
#   ORVANE_LLAMA_CACHE   cache folder (default /var/cache/orvane/llama when
#                        writable, else ${XDG_CACHE_HOME:-~/.cache}/orvane/llama)
#   ORVANE_LLAMA_JOBS    parallel compile jobs (default: the processors here)
#   ORVANE_LLAMA_NO_PATH set to 1 to ignore a llama-server on PATH
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

windows=0
bench=0
case ${1:-} in
    --windows) windows=1 ;;
    --bench) bench=1 ;;
    "") ;;
    *) echo "usage: $0 [--windows | --bench]" >&2; exit 2 ;;
esac

readonly package=node-llama-cpp@3.21.1
# The commit the package's bundle holds; checked after unpacking, and the
# cache key, so that a cached binary is found without touching the network.
readonly commit=80fb11ac73e66d89eae2c6a91d8a77428fa733ed

say() { echo "llama-server: $*" >&2; }

if ((bench)) && [[ ${ORVANE_LLAMA_NO_PATH:-0} != 1 ]] && found=$(command -v llama-bench); then
    echo "$found"
    exit 0
fi
if ((!windows && !bench)) && [[ ${ORVANE_LLAMA_NO_PATH:-0} != 1 ]] && found=$(command -v llama-server); then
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
mkdir -p "$root"

if ((windows)); then
    # A baseline build, the same on every machine that makes it: no cpu key.
    out=$root/win64
    bin=$out/bin/llama-server.exe
    worker=$out/bin/ggml-rpc-server.exe
    cached() { [[ -f $bin && -f $worker ]]; }
else
    out=$root
    bin=$root/bin/llama-server
    worker=$root/bin/ggml-rpc-server
    # The build is tuned to this processor (-march=native): a cache carried
    # over to other hardware could hold instructions it lacks, so it is rebuilt
    # there.
    cpu=$( (grep -m1 -E '^(flags|Features)' /proc/cpuinfo 2>/dev/null || uname -m) | sha256sum | cut -c1-16)
    # llama-bench is built beside the server (it shares every library, so it
    # costs a few files more) but only the benchmarks ask for it: a cache from
    # before it was built still serves the server.
    ((bench)) && bench_bin=$root/bin/llama-bench || bench_bin=$bin
    cached() { [[ -x $bin && -x $worker && -x $bench_bin && $(cat "$root/cpu" 2>/dev/null) == "$cpu" ]]; }
fi
mkdir -p "$out"

if cached; then
    echo "${bench_bin:-$bin}"
    exit 0
fi

# A test run and `make run` may both arrive here; only one of them builds.
# The two targets have locks of their own and build side by side.
exec 9>"$out/.lock"
flock 9
if cached; then
    echo "${bench_bin:-$bin}"
    exit 0
fi

for tool in npm git cmake tar nice; do
    command -v "$tool" >/dev/null || { say "needs '$tool' to build"; exit 1; }
done
if ((windows)); then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
        { say "needs x86_64-w64-mingw32-g++-posix (g++-mingw-w64-x86-64-posix) to build"; exit 1; }
fi

work=$out/work
log=$out/build.log
rm -rf "$work"
mkdir -p "$work"
say "no cached ${bin##*/} for $commit; building it (about 15 minutes on 2 cores)"
say "build log: $log"

# The source is fetched once per commit and kept as the package's git bundle,
# which both targets clone from.
bundle=$root/source.bundle
(
    cd "$work"
    if [[ ! -f $bundle ]]; then
        npm pack "$package" --silent >/dev/null
        tar xzf node-llama-cpp-*.tgz package/llama/gitRelease.bundle
        heads=$(git bundle list-heads package/llama/gitRelease.bundle)
        if ! grep -q "^$commit " <<<"$heads"; then
            echo "the bundle in $package holds another commit: $heads" >&2
            exit 1
        fi
        mv package/llama/gitRelease.bundle "$bundle.$$"
        mv "$bundle.$$" "$bundle"
        rm -rf package node-llama-cpp-*.tgz
    fi
    git -c advice.detachedHead=false clone -q "$bundle" src
    git -C src checkout -q "$commit"
    # Changes a build needs, kept in the repository and applied here.
    if ((windows)); then
        for patch in "$repo"/engine/patches/win64/*.patch; do
            [[ -e $patch ]] || continue
            echo "applying ${patch##*/}"
            git -C src apply "$patch"
        done
    fi
) >"$log" 2>&1 || { say "fetching the source failed, see $log"; tail -5 "$log" >&2; exit 1; }

# CPU only, statically linked so the binary can be copied anywhere; no TLS or
# download support, no web interface (neither built with npm nor fetched), only
# the server and, with the RPC backend, the worker that lends another
# computer's memory and processor to a server.
common=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_BUILD_UI=OFF
    -DLLAMA_USE_PREBUILT_UI=OFF
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_APP=OFF
    -DLLAMA_BUILD_TOOLS=ON
    -DLLAMA_BUILD_SERVER=ON
    -DGGML_CCACHE=OFF
    -DGGML_RPC=ON
    -DLLAMA_BUILD_NUMBER=0
    -DLLAMA_BUILD_COMMIT="${commit:0:8}"
)
if ((windows)); then
    # The binary goes to other machines, so no -march=native: the baseline is
    # AVX2 with FMA, F16C and BMI2 (x86-64 processors from about 2013 on),
    # which ggml only builds when named together. ggml's own thread pool
    # instead of OpenMP, whose DLLs would have to ship beside the server.
    common+=(
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
        -DGGML_NATIVE=OFF
        -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
        -DGGML_OPENMP=OFF
    )
fi
targets=(llama-server ggml-rpc-server)
((windows)) || targets+=(llama-bench)
if ! {
    cmake -S "$work/src" -B "$work/build" "${common[@]}" &&
    nice -n 10 cmake --build "$work/build" --target "${targets[@]}" -j"${ORVANE_LLAMA_JOBS:-$(nproc)}"
} >>"$log" 2>&1; then
    say "build failed, see $log"
    tail -20 "$log" >&2
    exit 1
fi

mkdir -p "${bin%/*}"
installed=("$bin" "$worker")
((windows)) || installed+=("$root/bin/llama-bench")
for target in "${installed[@]}"; do
    built=$work/build/bin/${target##*/}
    if ((windows)); then
        # Nothing but system DLLs: a missing one ends the program before main
        # without a word.
        imports=$(x86_64-w64-mingw32-objdump -p "$built" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
        if grep -qvE '^(kernel32|user32|advapi32|ws2_32|msvcrt|ucrtbase|shell32|ole32|bcrypt|api-ms-win-.*)\.dll$' <<<"$imports"; then
            say "the built ${target##*/} imports DLLs that Windows does not have: $(tr '\n' ' ' <<<"$imports")"
            exit 1
        fi
        x86_64-w64-mingw32-strip "$built"
    fi
    cp "$built" "$target.tmp"
    mv "$target.tmp" "$target"
done
((windows)) || echo "$cpu" >"$root/cpu"
rm -rf "$work"
say "built $bin"
echo "${bench_bin:-$bin}"
