#!/usr/bin/env bash
# Builds the Debian package natively on this system, as Debian's build
# daemons build it on each architecture: the Build-Depends installed by
# apt-get build-dep from this tree, then the binary package built by
# build_package.sh with the build-time tests on (not nocheck). As root, in
# a system made for it (./run build-in RELEASE ARCH makes a fresh one):
#   native_build.sh OUT ARCH
# Leaves in OUT the packages and the build's log (packages/), apt's log
# (build-deps.log) and the notes the package installs (notes/); prints
# each phase's time. Fails when the build or a build-time test fails, or
# when a .deb is not for ARCH. FOREIGN_BYTE_ORDER=yes: the system is run by
# qemu-user in the other byte order than the machine's (see below).
set -euo pipefail
out=$1
arch=$2
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS
# man-db's index, rebuilt whenever a package brings manual pages, serves no
# build and takes minutes under an emulator.
echo 'man-db man-db/auto-update boolean false' | debconf-set-selections
{
    apt-get update -qq && apt-get build-dep -y -qq --no-install-recommends ./
} >"$out/build-deps.log" 2>&1 || {
    tail -n 20 "$out/build-deps.log" >&2
    echo "apt-get build-dep failed (log: build-deps.log)" >&2
    exit 1
}
echo "Build-Depends: $((SECONDS - started)) s"
# qemu-user hands a priority-inheriting mutex's futex word to the machine's
# kernel in the guest's byte order, and the kernel finds no such owner:
# fluidsynth, rendering the notes, then waits forever (unstable's 2.6 on
# s390x). Every program of the build is then given mutexes without
# priority inheritance, which a real machine of ARCH would not need.
if [ "${FOREIGN_BYTE_ORDER:-}" = yes ]; then
    preload=$(mktemp -d)/no_priority_inheritance.so
    g++ -O2 -shared -fPIC tests/e2e/no_priority_inheritance.cpp -o "$preload"
    export LD_PRELOAD=$preload
    echo "emulated in the other byte order: the build's mutexes without priority inheritance"
fi
started=$SECONDS
status=0
PARALLEL=$(nproc) packaging/test/build_package.sh . "$out/packages" piano >/dev/null || status=$?
echo "build with the build-time tests: $((SECONDS - started)) s, exit status $status"
# The tests' summary, as ctest gave it in the build's log.
grep -E '^[0-9]+% tests passed|^The following tests FAILED|\(Failed\)|\*\*\*' "$out/packages/build.log" || true
[ "$status" -eq 0 ] || exit "$status"
for deb in "$out"/packages/*.deb; do
    built_for=$(dpkg-deb -f "$deb" Architecture)
    echo "$(basename "$deb"): Architecture $built_for"
    if [ "$built_for" != "$arch" ]; then
        echo "$(basename "$deb") is built for $built_for, not $arch" >&2
        exit 1
    fi
done
# The notes as the package installs them, to set beside another
# architecture's.
mkdir -p "$out/notes"
dpkg-deb -x "$out/packages/piano_"*"_$arch.deb" "$out/unpacked"
find "$out/unpacked" -name '*.ogg' -exec cp -t "$out/notes" {} +
rm -rf "$out/unpacked"
ls "$out/notes"
