#!/usr/bin/env bash
# Builds the Debian package as a packager does: the release tarball
# (packaging/upstream_tarball.sh) as the package's upstream source,
# piano_VERSION.orig.tar.xz, unpacked into OUT/SUBDIR with the tree's
# debian/ added, then dpkg-buildpackage -us -uc -b there, which leaves the
# .deb files (and the .buildinfo, .changes) in OUT.
#   build_package.sh SOURCE OUT [SUBDIR]
# BUILD=full builds the source package too (its .dsc, .orig.tar.xz and
# .debian.tar.xz in OUT), as autopkgtest wants it.
# debian/ is what git tracks and what is not yet added there; without git
# (a tree copied without .git), debian/ less what a package build leaves in
# it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$1" && pwd)
out=$2
sub=${3:-piano}
rm -rf "$out"
mkdir -p "$out/$sub"
tree=$(cd "$out/$sub" && pwd)
parent=$(dirname "$tree")
tarball=$("$here/../upstream_tarball.sh" "$source" "$parent")
version=$(basename "$tarball" .tar.xz)
version=${version#piano-}
tar -xf "$tarball" -C "$tree" --strip-components=1
mv "$tarball" "$parent/piano_$version.orig.tar.xz"
cd "$source"
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$source" ]; then
    git ls-files -z --cached --others --exclude-standard debian \
        | while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done \
        | xargs -0 -r cp -P --parents -t "$tree"
else
    tar -c --exclude='debian/piano' --exclude='debian/piano-dbgsym' --exclude='debian/.debhelper' \
        --exclude='debian/tmp' --exclude='debian/files' --exclude='debian/*.substvars' \
        --exclude='debian/*.debhelper.log' --exclude='debian/debhelper-build-stamp' debian | tar -x -C "$tree"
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
if [ "$parent" != "$(cd "$out" && pwd)" ]; then
    mv "$parent"/*.deb "$parent"/*.buildinfo "$parent"/*.changes "$out"/
    [ "${BUILD:-binary}" != full ] || mv "$parent"/*.dsc "$parent"/*.tar.* "$out"/
fi
ls "$out"/*.deb
