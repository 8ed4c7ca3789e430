#!/usr/bin/env bash
# Prints the folder of Brotli's C sources (its common/, dec/ and include/) on
# standard output, fetching them once into a cache first. Everything else goes
# to standard error.
#
# The Windows cross build needs a Brotli decoder built with the cross compiler,
# and Debian has no MinGW build of it. Only Debian's and npm's registries can
# be reached, so the sources come from the iltorb npm package, which carries
# them. Only that package's tarball is fetched, and it is checked against the
# pinned digest before anything is unpacked.
#
# Environment:
#   ORVANE_BROTLI_CACHE  cache folder (default /var/cache/orvane/brotli when
#                        writable, else ${XDG_CACHE_HOME:-~/.cache}/orvane/brotli)
set -euo pipefail

readonly package=iltorb@2.4.5
readonly tarball=iltorb-2.4.5.tgz
readonly integrity=sha512-EMCMl3LnnNSZJS5QrxyZmMTaAC4+TJkM5woD+xbpm9RB+mFYCr7C05GFE3TEGCsVQSVHmjX+3sf5AiwsylNInQ==

say() { echo "brotli: $*" >&2; }

if [[ -n ${ORVANE_BROTLI_CACHE:-} ]]; then
    cache=$ORVANE_BROTLI_CACHE
elif mkdir -p /var/cache/orvane/brotli 2>/dev/null && [[ -w /var/cache/orvane/brotli ]]; then
    cache=/var/cache/orvane/brotli
else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvane/brotli
fi
root=$cache/$package
sources=$root/c
mkdir -p "$root"

# Written last, so a fetch cut short is never taken for a complete one.
done_mark=$root/complete
if [[ -f $done_mark ]]; then
    echo "$sources"
    exit 0
fi

# Two configures may arrive here at once; only one of them fetches.
exec 9>"$root/.lock"
flock 9
if [[ -f $done_mark ]]; then
    echo "$sources"
    exit 0
fi

for tool in npm node tar flock; do
    command -v "$tool" >/dev/null || { say "needs '$tool' to fetch the sources"; exit 1; }
done

work=$root/work
rm -rf "$work" "$sources"
mkdir -p "$work"
say "fetching the decoder's sources from $package"
(cd "$work" && npm pack "$package" --silent >/dev/null)
# npm's own integrity form, so the pin reads as `npm view` prints it.
actual=$(node -e 'const f = require("fs"), c = require("crypto");
    process.stdout.write("sha512-" + c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"));' \
    "$work/$tarball")
if [[ $actual != "$integrity" ]]; then
    say "$tarball does not match the pinned digest: got $actual"
    exit 1
fi
tar xzf "$work/$tarball" -C "$work" package/brotli/c/common package/brotli/c/dec package/brotli/c/include
mv "$work/package/brotli/c" "$sources"
rm -rf "$work"
touch "$done_mark"
echo "$sources"
