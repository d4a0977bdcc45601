#!/usr/bin/env bash
# Cross-builds the Debian package for another architecture on this machine,
# as a porter does, and shows what came out. As root, in a system made for
# it (./run cross-build ARCH makes a fresh Debian 12 one):
#   cross_build.sh ARCH
# The architecture is added to dpkg, its cross compiler and the package's
# Build-Depends (the target's libraries, the build machine's tools) are
# installed by apt-get build-dep -a ARCH, then dpkg-buildpackage -a ARCH
# builds the binary package from this tree, leaving it beside the tree.
# Fails unless the package is for ARCH, with Depends that the target's own
# libraries (Allegro's among them) satisfy.
set -euo pipefail
arch=$1
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture "$arch"
apt-get update -qq
apt-get install -y -qq --no-install-recommends crossbuild-essential-"$arch" dpkg-dev >/dev/null
apt-get build-dep -y -qq --no-install-recommends -a "$arch" ./ >/dev/null
started=$SECONDS
DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -a "$arch" -Pcross,nocheck -us -uc -b >../cross-build.log 2>&1 || {
    tail -n 40 ../cross-build.log >&2
    echo "dpkg-buildpackage -a $arch failed (log: $(cd .. && pwd)/cross-build.log)" >&2
    exit 1
}
echo "dpkg-buildpackage -a $arch -Pcross,nocheck: $((SECONDS - started)) s"

deb=$(ls ../piano_*_"$arch".deb)
echo "dpkg-deb -I $(basename "$deb"):"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || {
    echo "the package is not for $arch" >&2
    exit 1
}
dpkg-deb -f "$deb" Depends | grep -q liballegro || {
    echo "the package does not depend on Allegro's libraries" >&2
    exit 1
}
# What installing it would take: the target's libraries, not the build machine's.
apt-get install -s -qq "$deb" | grep '^Inst ' | tee ../cross-install.txt
if grep -v "$arch\|all\]" ../cross-install.txt | grep -q .; then
    echo "installing the $arch package would take another architecture's packages" >&2
    exit 1
fi
