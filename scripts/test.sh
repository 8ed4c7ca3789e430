#!/usr/bin/env bash
# Builds everything and runs every test: the interface's unit and component
# tests, the host's C++ tests and the end-to-end tests in the real window.
set -euo pipefail
cd "$(dirname "$0")/.."
export ORVANE_SOURCE_DIR=$PWD

bash scripts/deps.sh

echo "== interface: typecheck, unit and component tests, build"
(cd ui && npx tsc --noEmit && npx eslint . && npx vitest run && npx vite build)

echo "== interface: the built bundle in Chromium, without the host"
(cd ui && node --test --test-concurrency=1 test/e2e/)

echo "== engine stand-in"
node --test tools/engine-standin/
echo "== worker stand-in"
node --test tools/worker-standin/

echo "== host: build and ctest"
cmake --preset debug >/dev/null
cmake --build --preset debug -j"$(nproc)"
ctest --preset debug -j1

echo "== host: ctest under AddressSanitizer and UBSan"
cmake --preset asan >/dev/null
# Only the tests and what they link: the program and the engine are the
# debug build's, and every test runs under the sanitizers.
make -C build/asan/tests -j"$(nproc)"
ctest --preset asan -j1

echo "== Windows: cross build, tests under Wine"
bash scripts/test-win64.sh
echo "== Windows: the installer, the engine and llama-server under Wine"
bash scripts/test-windows-package.sh

echo "== engine: llama-server (built once per source commit, then cached)"
llama_server=$(engine/build-llama-server.sh)
echo "== engine: serve and pull"
ORVANE_BIN=build/debug/engine/orvane ORVANE_LLAMA_SERVER=$llama_server node --test tests/engine/

echo "== host: end-to-end in the real window (Xvfb + WebKitWebDriver)"
ORVANE_LLAMA_SERVER=$llama_server node --test --test-concurrency=1 tests/e2e/
