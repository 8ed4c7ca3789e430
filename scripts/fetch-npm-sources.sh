#!/usr/bin/env bash
# Prints the folder of C sources that an npm package carries, fetching them
# once into a cache first. Everything else goes to standard error.
#
#   scripts/fetch-npm-sources.sh KIND PACKAGE@VERSION INTEGRITY FOLDER
#
# Only Debian's and npm's registries can be reached, so the few C libraries
# the Windows cross build compiles itself come from npm packages that carry
# their sources. Only the package's tarball is fetched (npm pack), and it is
# checked against INTEGRITY (npm's own "sha512-…" form, as `npm view PACKAGE
# dist.integrity` prints it) before anything is unpacked. FOLDER is the
# sources' folder inside the package; the cache keeps it by package and
# version, under its last name.
#
# Environment:
#   ORVANE_<KIND>_CACHE  cache folder (default /var/cache/orvane/<kind> when
#                        writable, else ${XDG_CACHE_HOME:-~/.cache}/orvane/<kind>)
set -euo pipefail

(($# == 4)) || { echo "usage: $0 KIND PACKAGE@VERSION INTEGRITY FOLDER" >&2; exit 2; }
readonly kind=$1 package=$2 integrity=$3 folder=${4%/}
name=${package%@*}
version=${package##*@}
readonly tarball=${name//\//-}-$version.tgz

say() { echo "$kind: $*" >&2; }

override=ORVANE_${kind^^}_CACHE
if [[ -n ${!override:-} ]]; then
    cache=${!override}
elif mkdir -p "/var/cache/orvane/$kind" 2>/dev/null && [[ -w /var/cache/orvane/$kind ]]; then
    cache=/var/cache/orvane/$kind
else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvane/$kind
fi
root=$cache/$package
sources=$root/${folder##*/}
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
say "fetching the sources from $package"
(cd "$work" && npm pack "$package" --silent >/dev/null)
actual=$(node -e 'const f = require("fs"), c = require("crypto");
    process.stdout.write("sha512-" + c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"));' \
    "$work/$tarball")
if [[ $actual != "$integrity" ]]; then
    say "$tarball does not match the pinned digest: got $actual"
    exit 1
fi
tar xzf "$work/$tarball" -C "$work" "package/$folder"
mv "$work/package/$folder" "$sources"
rm -rf "$work"
touch "$done_mark"
echo "$sources"
