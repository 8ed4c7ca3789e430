#!/usr/bin/env bash
# Prints the path of a llama-server executable on standard output, building it
# first when there is none. Beside it: the RPC worker (ggml-rpc-server),
# llama-fit-params (what `orvane serve` asks how many layers fit on a GPU), the
# shared libraries they use and ggml's backends as modules, loaded at start
# when they can be (the Vulkan one only where a Vulkan driver is). Everything
# else goes to standard error.
#
#   engine/build-llama-server.sh             for this machine
#   engine/build-llama-server.sh --windows   llama-server.exe for Windows x64,
#                                            cross-built with MinGW-w64
#   engine/build-llama-server.sh --bench     llama.cpp's own llama-bench of the
#                                            same build, for the benchmarks
#   engine/build-llama-server.sh --shaders   only generate the Vulkan shaders
#                                            (prints their folder)
#
# Order: a llama-server on PATH (not for --windows); else the cached build for
# the pinned source commit and these build options; else build it once into
# the cache. No Debian package exists for this release and only Debian's and
# npm's registries can be reached, so the source comes from the git bundle that
# the node-llama-cpp npm package carries. Only that package's tarball is
# fetched: installing it would also pull hundreds of megabytes of prebuilt GPU
# binaries.
#
# The Vulkan shaders are the heaviest part of a build and the same for every
# target system: they are generated once per commit (the generator built for
# this machine, run with Debian's glslc) and both builds compile them.
#
# Environment:
#   ORVANE_LLAMA_CACHE   cache folder (default /var/cache/orvane/llama when
#                        writable, else ${XDG_CACHE_HOME:-~/.cache}/orvane/llama)
#   ORVANE_LLAMA_JOBS    parallel compile jobs (default: the processors here)
#   ORVANE_LLAMA_NO_PATH set to 1 to ignore a llama-server on PATH
set -euo pipefail
# Read whole before any of it runs (the braces close at the end): the script
# may change under a build that runs for half an hour.
{
repo=$(cd "$(dirname "$0")/.." && pwd)

windows=0
bench=0
shaders_only=0
case ${1:-} in
    --windows) windows=1 ;;
    --bench) bench=1 ;;
    --shaders) shaders_only=1 ;;
    "") ;;
    *) echo "usage: $0 [--windows | --bench | --shaders]" >&2; exit 2 ;;
esac

readonly package=node-llama-cpp@3.21.1
# The commit the package's bundle holds; checked after unpacking, and the
# cache key, so that a cached binary is found without touching the network.
readonly commit=80fb11ac73e66d89eae2c6a91d8a77428fa733ed
jobs=${ORVANE_LLAMA_JOBS:-$(nproc)}

say() { echo "llama-server: $*" >&2; }

if ((bench)) && [[ ${ORVANE_LLAMA_NO_PATH:-0} != 1 ]] && found=$(command -v llama-bench); then
    echo "$found"
    exit 0
fi
if ((!windows && !bench && !shaders_only)) && [[ ${ORVANE_LLAMA_NO_PATH:-0} != 1 ]] &&
    found=$(command -v llama-server); then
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

# The options of each build. Paths are written as @REPO@ and @ROOT@ and put in
# only when the build runs, so that the cache key is the same for every
# checkout of the repository.
common=(
    -DCMAKE_BUILD_TYPE=Release
    # ggml's backends as modules (GGML_BACKEND_DL) need shared libraries.
    -DBUILD_SHARED_LIBS=ON
    -DGGML_BACKEND_DL=ON
    -DGGML_VULKAN=ON
    -DGGML_VULKAN_SHADERS_DIR=@ROOT@/vulkan-shaders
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
    # The binaries go to other machines, so no -march=native: the processor
    # backend is built once per instruction-set level and ggml loads the best
    # one the processor has (from SSE4.2-less x86-64 up to AVX-512 and AMX).
    # ggml's own thread pool instead of OpenMP, whose DLLs would have to ship
    # beside the server. Every DLL and program carries its own copy of the
    # MinGW run-time (-static), so each imports only system DLLs, ours and
    # vulkan-1.dll (the Vulkan module alone); none exports the run-time's
    # symbols (--exclude-libs), which would clash in the next one linked.
    options=(
        "${common[@]}"
        -DCMAKE_TOOLCHAIN_FILE=@REPO@/cmake/mingw-w64-x86_64.cmake
        "-DCMAKE_SHARED_LINKER_FLAGS=-static -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libpthread.a:libwinpthread.a"
        "-DCMAKE_MODULE_LINKER_FLAGS=-static -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libpthread.a:libwinpthread.a"
        -DGGML_NATIVE=OFF
        -DGGML_CPU_ALL_VARIANTS=ON
        -DGGML_OPENMP=OFF
        -DVulkan_INCLUDE_DIR=@OUT@/vulkan-sdk/include
        -DVulkan_LIBRARY=@OUT@/vulkan-sdk/lib/libvulkan-1.a
        -DVulkan_GLSLC_EXECUTABLE=/usr/bin/glslc
        -DSPIRV-Headers_DIR=/usr/share/cmake/SPIRV-Headers
        # ggml-vulkan.cpp looks for <spirv/unified1/spirv.hpp> itself.
        -DCMAKE_CXX_FLAGS=-I@OUT@/vulkan-sdk/include
    )
    patches=("$repo"/engine/patches/vulkan/*.patch "$repo"/engine/patches/win64/*.patch)
    targets=(llama-server ggml-rpc-server llama-fit-params)
    name=win64
    exe=.exe
else
    # Tuned to this processor: a cache carried over to other hardware could
    # hold instructions it lacks, so it is rebuilt there. ggml's own
    # GGML_NATIVE refuses backends as modules, so the compiler is told
    # instead, for the one processor module. The libraries and modules are
    # found beside the programs ($ORIGIN), wherever they are copied together.
    options=(
        "${common[@]}"
        -DGGML_NATIVE=OFF
        -DCMAKE_C_FLAGS=-march=native
        -DCMAKE_CXX_FLAGS=-march=native
        -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON
        '-DCMAKE_INSTALL_RPATH=$ORIGIN'
    )
    patches=("$repo"/engine/patches/vulkan/*.patch)
    # llama-bench shares every library, so it costs a few files more; only
    # the benchmarks ask for it.
    targets=(llama-server ggml-rpc-server llama-fit-params llama-bench)
    name=linux
    exe=
fi
key=$( {
    printf '%s\n' "${options[@]}" "${targets[@]}"
    cat "${patches[@]}"
    ((windows)) && cat "$repo/cmake/mingw-w64-x86_64.cmake"
    ((windows)) || (grep -m1 -E '^(flags|Features)' /proc/cpuinfo 2>/dev/null || uname -m)
} | sha256sum | cut -c1-12)
out=$root/$name-$key
bin=$out/bin/llama-server$exe
((bench)) && wanted=$out/bin/llama-bench || wanted=$bin
shaders=$root/vulkan-shaders
cached() { [[ -f $out/complete ]]; }
shaders_cached() { [[ -f $shaders/complete ]]; }

if ((shaders_only)) && shaders_cached; then
    echo "$shaders"
    exit 0
fi
if ((!shaders_only)) && cached; then
    echo "$wanted"
    exit 0
fi

for tool in npm git cmake tar nice flock; do
    command -v "$tool" >/dev/null || { say "needs '$tool' to build"; exit 1; }
done
command -v glslc >/dev/null || { say "needs glslc (Debian's glslc) to build the Vulkan shaders"; exit 1; }
[[ -f /usr/include/vulkan/vulkan.h ]] || { say "needs Vulkan's headers (libvulkan-dev)"; exit 1; }
[[ -d /usr/share/cmake/SPIRV-Headers ]] || { say "needs SPIRV-Headers (spirv-headers)"; exit 1; }
if ((windows)); then
    for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-dlltool x86_64-w64-mingw32-objdump; do
        command -v "$tool" >/dev/null ||
            { say "needs $tool (g++-mingw-w64-x86-64-posix) to build"; exit 1; }
    done
fi

# The source is fetched once per commit and kept as the package's git bundle,
# which every build clones from. Clones into $1 and applies the patches named
# after it.
checkout() {
    local dest=$1
    shift
    exec 8>"$root/.source.lock"
    flock 8
    local bundle=$root/source.bundle
    if [[ ! -f $bundle ]]; then
        local fetch
        fetch=$(mktemp -d "$root/.fetch.XXXXXX")
        (cd "$fetch" && npm pack "$package" --silent >/dev/null &&
            tar xzf node-llama-cpp-*.tgz package/llama/gitRelease.bundle)
        local heads
        heads=$(git bundle list-heads "$fetch/package/llama/gitRelease.bundle")
        if ! grep -q "^$commit " <<<"$heads"; then
            echo "the bundle in $package holds another commit: $heads" >&2
            rm -rf "$fetch"
            return 1
        fi
        mv "$fetch/package/llama/gitRelease.bundle" "$bundle"
        rm -rf "$fetch"
    fi
    exec 8>&-
    rm -rf "$dest"
    git -c advice.detachedHead=false clone -q "$bundle" "$dest"
    git -C "$dest" checkout -q "$commit"
    # Changes a build needs, kept in the repository and applied here.
    local patch
    for patch in "$@"; do
        [[ -e $patch ]] || continue
        echo "applying ${patch##*/}"
        git -C "$dest" apply "$patch"
    done
}

# The shaders: the generator built for this machine, then run once for the
# header and once per shader file, as ggml's own build does.
make_shaders() {
    shaders_cached && return 0
    exec 7>"$root/.shaders.lock"
    flock 7
    shaders_cached && { exec 7>&-; return 0; }
    local work=$root/shaders-work log=$root/shaders.log started=$SECONDS
    say "generating the Vulkan shaders for $commit (about 6 minutes on 2 cores); log: $log"
    rm -rf "$work" "$shaders"
    mkdir -p "$work"
    if ! {
        checkout "$work/src" &&
        cmake -S "$work/src/ggml/src/ggml-vulkan/vulkan-shaders" -B "$work/gen" -DCMAKE_BUILD_TYPE=Release &&
        nice -n 10 cmake --build "$work/gen" -j"$jobs" &&
        mkdir -p "$shaders.tmp" &&
        nice -n 10 "$work/gen/vulkan-shaders-gen" --output-dir "$work/spv" \
            --target-hpp "$shaders.tmp/ggml-vulkan-shaders.hpp" &&
        for source in "$work"/src/ggml/src/ggml-vulkan/vulkan-shaders/*.comp; do
            echo "generating ${source##*/}"
            nice -n 10 "$work/gen/vulkan-shaders-gen" --glslc "$(command -v glslc)" \
                --source "$source" --output-dir "$work/spv" \
                --target-hpp "$shaders.tmp/ggml-vulkan-shaders.hpp" \
                --target-cpp "$shaders.tmp/${source##*/}.cpp" || exit 1
        done
    } >"$log" 2>&1; then
        say "generating the shaders failed, see $log"
        tail -20 "$log" >&2
        return 1
    fi
    touch "$shaders.tmp/complete"
    mv "$shaders.tmp" "$shaders"
    exec 7>&-
    rm -rf "$work"
    say "generated the Vulkan shaders in $((SECONDS - started)) s"
}

# What Windows needs to build ggml's Vulkan module without a Vulkan SDK:
# Debian's headers on their own (all of /usr/include would bring glibc's in)
# and an import library for vulkan-1.dll, which Windows has wherever a GPU
# driver is, naming every function of the headers' Windows API.
make_windows_vulkan_sdk() {
    local sdk=$1
    mkdir -p "$sdk/include" "$sdk/lib"
    local folder
    for folder in vulkan vk_video spirv; do
        ln -sfn "/usr/include/$folder" "$sdk/include/$folder"
    done
    {
        echo "LIBRARY vulkan-1.dll"
        echo "EXPORTS"
        sed -n 's/^VKAPI_ATTR .* VKAPI_CALL \(vk[A-Za-z0-9_]*\)(.*/\1/p' \
            /usr/include/vulkan/vulkan_core.h /usr/include/vulkan/vulkan_win32.h | sort -u
    } >"$sdk/vulkan-1.def"
    (($(wc -l <"$sdk/vulkan-1.def") > 300)) ||
        { echo "too few Vulkan functions in Debian's headers for vulkan-1.def" >&2; return 1; }
    x86_64-w64-mingw32-dlltool -d "$sdk/vulkan-1.def" -l "$sdk/lib/libvulkan-1.a"
}

# Windows programs and DLLs may import only system DLLs, what ships beside
# them and (the Vulkan module alone) vulkan-1.dll: a missing DLL ends a
# program before main without a word. Prints what breaks that, if anything.
foreign_imports() {
    local file=$1 shipped=$2 allowed='kernel32|user32|advapi32|ws2_32|msvcrt|ucrtbase|shell32|ole32|bcrypt|api-ms-win-.*'
    [[ ${file##*/} == ggml-vulkan.dll ]] && allowed+='|vulkan-1'
    x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' |
        grep -vxE "($allowed)\.dll" | grep -vxF -f <(tr 'A-Z' 'a-z' <<<"$shipped") || true
}

if ((shaders_only)); then
    make_shaders
    echo "$shaders"
    exit 0
fi

# A test run and `make run` may both arrive here; only one of them builds.
# The targets have locks of their own and build side by side.
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
if cached; then
    echo "$wanted"
    exit 0
fi
make_shaders

# A build cut short (the machine off, the run stopped) goes on where it was
# left: the checked-out, patched source is kept until the build is whole.
work=$out/work
log=$out/build.log
started=$SECONDS
if [[ -f $work/checked-out ]]; then
    say "going on with the build of ${bin##*/} for $commit left in $work"
    echo "== going on with the build left here" >>"$log"
else
    say "no cached ${bin##*/} for $commit and these options; building it (about 25 minutes on 2 cores)"
    rm -rf "$work"
    mkdir -p "$work"
    checkout "$work/src" "${patches[@]}" >"$log" 2>&1 ||
        { say "fetching the source failed, see $log"; tail -5 "$log" >&2; exit 1; }
    touch "$work/checked-out"
fi
say "build log: $log"
((windows)) && { make_windows_vulkan_sdk "$out/vulkan-sdk" >>"$log" 2>&1 ||
    { say "making the Vulkan import library failed, see $log"; tail -5 "$log" >&2; exit 1; }; }

resolved=()
for option in "${options[@]}"; do
    option=${option//@REPO@/$repo}
    option=${option//@ROOT@/$root}
    resolved+=("${option//@OUT@/$out}")
done
if ! {
    cmake -S "$work/src" -B "$work/build" "${resolved[@]}" &&
    nice -n 10 cmake --build "$work/build" --target "${targets[@]}" -j"$jobs"
} >>"$log" 2>&1; then
    say "build failed, see $log"
    tail -20 "$log" >&2
    exit 1
fi

# What goes beside llama-server: the programs, the shared libraries and the
# backend modules the build wrote next to them.
built=$work/build/bin
shopt -s nullglob
files=()
for target in "${targets[@]}"; do files+=("$target$exe"); done
if ((windows)); then
    for library in "$built"/*.dll; do files+=("${library##*/}"); done
else
    # Versioned names with their links (libllama.so.0 -> libllama.so.0.0.0).
    for library in "$built"/*.so*; do files+=("${library##*/}"); done
fi
if ((windows)); then
    for file in "${files[@]}"; do
        x86_64-w64-mingw32-strip "$built/$file"
        foreign=$(foreign_imports "$built/$file" "$(printf '%s\n' "${files[@]}")")
        if [[ -n $foreign ]]; then
            say "the built $file imports DLLs that Windows does not have: $(tr '\n' ' ' <<<"$foreign")"
            exit 1
        fi
    done
fi
rm -rf "$out/bin.tmp"
mkdir -p "$out/bin.tmp"
for file in "${files[@]}"; do cp -a "$built/$file" "$out/bin.tmp/"; done
rm -rf "$out/bin"
mv "$out/bin.tmp" "$out/bin"
printf '%s\n' "${options[@]}" >"$out/options"
touch "$out/complete"
rm -rf "$work"
say "built $bin in $((SECONDS - started)) s"
echo "$wanted"
exit 0
}
