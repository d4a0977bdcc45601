#!/usr/bin/env bash
# Builds the Debian package as a packager does, from a clean copy of the
# source tree: dpkg-buildpackage -us -uc -b in OUT/SUBDIR, which leaves the
# .deb files (and the .buildinfo, .changes) in OUT.
#   build_package.sh SOURCE OUT [SUBDIR]
# BUILD=full builds the source package too (its .dsc and .tar.xz in OUT),
# as autopkgtest wants it.
# The copy is what git tracks and what is not yet added, less the ignored
# build folders; without git (a tree copied without .git), the tree less its
# build folders and what a package build leaves in it.
set -euo pipefail
source=$(cd "$1" && pwd)
out=$2
sub=${3:-piano}
rm -rf "$out"
mkdir -p "$out/$sub"
tree=$(cd "$out/$sub" && pwd)
cd "$source"
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$source" ]; then
    git ls-files -z --cached --others --exclude-standard \
        | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done \
        | xargs -0 -r cp -P --parents -t "$tree"
else
    tar -c --exclude='./build*' --exclude='./obj-*' --exclude='./.git' \
        --exclude='./debian/piano' --exclude='./debian/piano-dbgsym' --exclude='./debian/.debhelper' \
        --exclude='./debian/tmp' --exclude='./debian/files' --exclude='./debian/*.substvars' \
        --exclude='./debian/debhelper-build-stamp' . | tar -x -C "$tree"
fi
cd "$tree"
DEB_BUILD_OPTIONS="parallel=${PARALLEL:-2} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc "$([ "${BUILD:-binary}" = full ] && echo --build=full || echo -b)" \
    >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    echo "build_package.sh: dpkg-buildpackage failed in $tree (log: $out/build.log)" >&2
    exit 1
}
# dpkg-buildpackage leaves them beside the tree.
parent=$(dirname "$tree")
if [ "$parent" != "$(cd "$out" && pwd)" ]; then
    mv "$parent"/*.deb "$parent"/*.buildinfo "$parent"/*.changes "$out"/
    [ "${BUILD:-binary}" != full ] || mv "$parent"/*.dsc "$parent"/*.tar.* "$out"/
fi
ls "$out"/*.deb
