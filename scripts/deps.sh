#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing when it is
# all there already.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    g++ cmake make pkg-config git
    libwebkit2gtk-4.1-dev libfontconfig-dev nlohmann-json3-dev libbrotli-dev googletest libgtest-dev libgmock-dev
    xvfb xauth webkit2gtk-driver chromium librsvg2-common
    nodejs npm
    libcurl4-openssl-dev libssl-dev
    libsqlite3-dev libpoppler-cpp-dev
    libvulkan-dev mesa-vulkan-drivers
    xdg-utils libxtst-dev x11-utils
    g++-mingw-w64-x86-64-posix wine wine64 wixl msitools
    # llama-server's Vulkan module: headers and loader, the shader compiler,
    # SPIR-V's headers; for tests, a software Vulkan device and vulkaninfo.
    libvulkan-dev glslc spirv-headers mesa-vulkan-drivers vulkan-tools
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own Node.js counts; Debian's is only the fallback.
if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
    echo "deps: installing ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
stamp=ui/node_modules/.orvane-lock
if [[ ! -f $stamp ]] || ! cmp -s ui/package-lock.json "$stamp"; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
fi
