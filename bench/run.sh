#!/usr/bin/env bash
# Runs every benchmark: each executable file in bench/ other than this one.
set -euo pipefail
cd "$(dirname "$0")/.."
for bench in bench/*; do
    [[ -f $bench && -x $bench && $bench != bench/run.sh ]] || continue
    echo "== $bench"
    "$bench"
done
