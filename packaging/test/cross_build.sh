#!/usr/bin/env bash
# Cross-builds the Debian package for other architectures on this machine,
# as a porter does, and checks what came out. As root, in a system made for
# it (./run cross-build ARCH... [RELEASE] makes a fresh one):
#   cross_build.sh ARCH...
# The package is first built natively (dpkg-buildpackage -b, for the build
# machine's own architecture). Then, for each ARCH in turn, the architecture
# is added to dpkg, its cross compiler and the package's Build-Depends (the
# target's libraries, the build machine's tools) are installed by apt-get
# build-dep -a ARCH, and dpkg-buildpackage -a ARCH builds the binary package
# from this tree, leaving it beside the tree. An ARCH fails unless its
# package is for ARCH, with Depends that the target's own libraries
# (Allegro's among them) satisfy, and notes byte-identical to the native
# package's: the build machine renders them in both builds. The build
# machine's own architecture has nothing to cross: its package is the native
# one, checked the same way. Prints the seconds each step takes, and fails
# when any ARCH failed.
set -euo pipefail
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
        return 1
    }
}

# The package for ARCH checked; for another architecture than the build
# machine's, cross-built first. Run in a subshell: a failure ends that ARCH
# alone.
cross_build() { # $1: ARCH
    local arch=$1 deb
    if [ "$arch" != "$build_arch" ]; then
        dpkg --add-architecture "$arch"
        apt-get update -qq
        # What a release offers differs by architecture (Debian 12 has no
        # riscv64, unstable no longer armel).
        for package in crossbuild-essential-"$arch" liballegro5-dev:"$arch"; do
            apt-cache show --no-all-versions "$package" >/dev/null 2>&1 || {
                echo "this release has no $package: it cannot cross-build for $arch" >&2
                return 1
            }
        done
        "${apt_get[@]}" install crossbuild-essential-"$arch" >/dev/null
        "${apt_get[@]}" build-dep -a "$arch" -Pcross,nocheck ./ >/dev/null
        step "apt-get build-dep -a $arch"
        build ../cross-build-"$arch".log -a "$arch" -Pcross,nocheck
        step "dpkg-buildpackage -a $arch -Pcross,nocheck"
    fi
    deb=$(ls ../piano_*_"$arch".deb)

    echo "dpkg-deb -I $(basename "$deb"):"
    dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || {
        echo "the package is not for $arch" >&2
        return 1
    }
    dpkg-deb -f "$deb" Depends | grep -q liballegro || {
        echo "the package does not depend on Allegro's libraries" >&2
        return 1
    }
    # What installing it takes on a machine of ARCH that has nothing yet: apt
    # started from an empty status, with ARCH its one architecture. Every
    # package of ARCH or for all architectures, none of the build machine's.
    : >../empty-status
    apt-get install -s -qq --no-install-recommends -o Dir::State::status="$(realpath ../empty-status)" \
        -o APT::Architecture="$arch" -o APT::Architectures::="$arch" "$deb" \
        | grep '^Inst ' >../cross-install-"$arch".txt
    echo "installing it takes $(wc -l <../cross-install-"$arch".txt) packages, of:" \
        $(grep -o '\[[a-z0-9]*\])' ../cross-install-"$arch".txt | tr -d '[])' | sort | uniq -c)
    if grep -v -e "\[$arch\])" -e "\[all\])" ../cross-install-"$arch".txt; then
        echo "installing the $arch package would take another architecture's packages (above)" >&2
        return 1
    fi

    [ "$arch" != "$build_arch" ] || return 0
    # The notes of both packages, file for file.
    local media=usr/share/piano/media notes
    rm -rf ../notes-"$arch" && mkdir -p ../notes-"$arch"
    dpkg-deb -x "$deb" ../notes-"$arch"
    notes=$(cd ../notes-"$build_arch"/$media && ls)
    [ "$(cd ../notes-"$arch"/$media && ls)" = "$notes" ] || {
        echo "the $arch package's notes are not the native one's:" $(cd ../notes-"$arch"/$media && ls) >&2
        return 1
    }
    for note in $notes; do
        cmp ../notes-"$build_arch"/$media/"$note" ../notes-"$arch"/$media/"$note"
    done
    echo "the $arch package's notes are byte for byte the $build_arch package's:" $notes
}

apt-get update -qq
"${apt_get[@]}" install dpkg-dev >/dev/null
"${apt_get[@]}" build-dep -Pnocheck ./ >/dev/null
step "apt-get build-dep (for $build_arch)"
build ../native-build.log -Pnocheck
step "dpkg-buildpackage -Pnocheck (for $build_arch)"
rm -rf ../notes-"$build_arch" && mkdir -p ../notes-"$build_arch"
dpkg-deb -x ../piano_*_"$build_arch".deb ../notes-"$build_arch"
[ -n "$(ls ../notes-"$build_arch"/usr/share/piano/media)" ] || {
    echo "the native package has no notes in /usr/share/piano/media" >&2
    exit 1
}

failed=()
for arch in "$@"; do
    echo "== $arch"
    started=$SECONDS
    # In the background and waited for: a subshell that is part of a || list
    # would run with errexit off.
    (cross_build "$arch") &
    wait $! || failed+=("$arch")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "passed: $*"
