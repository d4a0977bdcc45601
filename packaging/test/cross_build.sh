#!/usr/bin/env bash
# Cross-builds the Debian package for another architecture on this machine,
# as a porter does, and checks what came out. As root, in a system made for
# it (./run cross-build ARCH [RELEASE] makes a fresh one):
#   cross_build.sh ARCH
# The package is first built natively (dpkg-buildpackage -b, for the build
# machine's own architecture), then the architecture is added to dpkg, its
# cross compiler and the package's Build-Depends (the target's libraries,
# the build machine's tools) are installed by apt-get build-dep -a ARCH, and
# dpkg-buildpackage -a ARCH builds the binary package from this tree,
# leaving both beside the tree. Fails unless the cross-built package is for
# ARCH, with Depends that the target's own libraries (Allegro's among them)
# satisfy, and notes byte-identical to the native package's: the build
# machine renders them in both builds. For the build machine's own
# architecture there is nothing to cross: the native build alone is made
# and checked. Prints the seconds each step takes.
set -euo pipefail
arch=$1
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
build_arch=$(dpkg --print-architecture)
# Nothing recommended, and dpkg without a sync after every file it writes,
# as Debian's build daemons install a build's dependencies.
apt_get=(apt-get -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io)
started=$SECONDS
step() { # $1: what was done
    echo "$1: $((SECONDS - started)) s"
    started=$SECONDS
}

build() { # $1: the log; then dpkg-buildpackage's options
    DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage "${@:2}" -us -uc -b >"$1" 2>&1 || {
        tail -n 40 "$1" >&2
        echo "dpkg-buildpackage ${*:2} failed (log: $(realpath "$1"))" >&2
        exit 1
    }
}

[ "$arch" = "$build_arch" ] || dpkg --add-architecture "$arch"
apt-get update -qq
# What a release offers differs by architecture (Debian 12 has no riscv64).
if [ "$arch" != "$build_arch" ]; then
    for package in crossbuild-essential-"$arch" liballegro5-dev:"$arch"; do
        apt-cache show --no-all-versions "$package" >/dev/null 2>&1 || {
            echo "this release has no $package: it cannot cross-build for $arch" >&2
            exit 1
        }
    done
fi
"${apt_get[@]}" install dpkg-dev >/dev/null
"${apt_get[@]}" build-dep -Pnocheck ./ >/dev/null
step "apt-get build-dep (for $build_arch)"
build ../native-build.log -Pnocheck
step "dpkg-buildpackage -Pnocheck (for $build_arch)"
native=$(ls ../piano_*_"$build_arch".deb)
debs=("$native")

if [ "$arch" != "$build_arch" ]; then
    "${apt_get[@]}" install crossbuild-essential-"$arch" >/dev/null
    "${apt_get[@]}" build-dep -a "$arch" -Pcross,nocheck ./ >/dev/null
    step "apt-get build-dep -a $arch"
    build ../cross-build.log -a "$arch" -Pcross,nocheck
    step "dpkg-buildpackage -a $arch -Pcross,nocheck"
    debs=("$(ls ../piano_*_"$arch".deb)")
fi
deb=${debs[0]}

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

[ "$deb" != "$native" ] || exit 0
# The notes of both packages, file for file.
rm -rf ../notes && mkdir -p ../notes/native ../notes/cross
dpkg-deb -x "$native" ../notes/native
dpkg-deb -x "$deb" ../notes/cross
media=usr/share/piano/media
notes=$(cd ../notes/native/$media && ls)
[ -n "$notes" ] || {
    echo "the native package has no notes in /$media" >&2
    exit 1
}
[ "$(cd ../notes/cross/$media && ls)" = "$notes" ] || {
    echo "the $arch package's notes are not those of the native one:" $(cd ../notes/cross/$media && ls) >&2
    exit 1
}
for note in $notes; do
    cmp ../notes/native/$media/"$note" ../notes/cross/$media/"$note"
done
echo "the notes of the $arch package are byte-identical to those of the $build_arch one:" $notes
