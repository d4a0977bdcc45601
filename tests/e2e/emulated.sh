#!/usr/bin/env bash
# The piano and its test rig on another architecture (a big-endian s390x, a
# 32-bit armhf, an arm64), under emulation: a fresh system of that
# architecture and release made by mmdebstrap, run by qemu-user through
# binfmt_misc. There:
#   the rig's unit tests that need no servers (unit_byte_order,
#     unit_analysis, unit_hearing), built and run;
#   the piano built (without its notes: they are data, the same everywhere).
# Then that piano is run by this machine's rig, under the emulator, as
# e2e_slow_machine runs it: its window drawn (and the process it names), a
# key's letter and note at its pitch, Q and status 0; without an X server,
# its one line and status 1; each step's time shown.
#   QEMU=EMULATOR emulated.sh BUILD ARCH SUITE
# BUILD: this machine's build folder (its rig and notes; built here with the
# tests); SUITE: debootstrap's name of the release (trixie, sid, ...);
# EMULATOR: the qemu-user program the piano runs under. ./run emulated ARCH
# [RELEASE] calls it so, once it has made this machine run ARCH's programs
# (binfmt_misc). As root: mmdebstrap, chroot.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
arch=$2
suite=$3
qemu=${QEMU:?the qemu-user program to run the piano under}

minutes() { awk -v s="$(($(date +%s) - $1))" 'BEGIN { printf "%.1f min", s / 60 }'; }

scratch=$(mktemp -d "/var/tmp/piano-emulated-$arch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

# What the rig and the piano build from, and what the piano draws with;
# and the shell and tools the build runs. Extracted only: each package's
# own scripts, run under the emulator, would take an hour, and the build
# needs none of what they do.
packages=g++,make,cmake,pkgconf,liballegro5-dev,liballegro-audio5-dev,liballegro-acodec5-dev
packages+=,liballegro-ttf5-dev,libx11-dev,libxtst-dev,libvorbis-dev,zlib1g-dev,libgtest-dev
packages+=,libgl1-mesa-dri,fonts-dejavu-core,librsvg2-bin
packages+=,libc-bin,dash,bash,coreutils,sed,grep,findutils,diffutils,tar,gzip
started=$(date +%s)
echo "Making a $suite $arch system in $root"
# A Release file past its Valid-Until (unstable's is valid for a week) is
# taken as it is, as run's fresh systems take it.
if ! mmdebstrap --quiet --variant=extract --arch="$arch" --include="$packages" \
  --aptopt='Acquire::Check-Valid-Until "false"' "$suite" "$root" \
  >"$scratch/mmdebstrap.log" 2>&1; then
  tail -n 20 "$scratch/mmdebstrap.log" >&2
  echo "emulated.sh: cannot make the $arch system (is $suite's $arch archive complete on the mirror?)" >&2
  exit 1
fi
echo "made in $(minutes "$started")"

# The tree, as run's copy_tree takes it: what git tracks and files not yet
# added.
mkdir -p "$root/src/piano"
git -C "$here" ls-files -z --cached --others --exclude-standard \
  | (cd "$here" && while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done) \
  | (cd "$here" && xargs -0 -r cp -P --parents -t "$root/src/piano")

# A command in the system, with its own proc and dev in a mount namespace
# of its own, which ends with it. The compilers by name: the alternatives
# behind cc and c++ are made by package scripts, which did not run.
inside() {
  unshare --mount --pid --fork --propagation private sh -c '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 CC=gcc CXX=g++ \
      sh -c "cd /src/piano && $*"
  ' sh "$root" "$@"
}

# The loader's cache of the system's libraries, which libc-bin's own script
# makes. Without it the loader run by the emulator reads this machine's
# /etc/ld.so.cache instead, whose 32-bit x86 entries (/lib32, of a multilib
# compiler) an i386 piano takes for its own: older, and missing the symbols
# its libraries need.
inside 'PATH=/usr/sbin:/sbin:$PATH ldconfig'

started=$(date +%s)
echo "Building and running the rig's unit tests on $arch"
inside 'cmake -S . -B build-rig -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPIANO_TESTS=installed >/dev/null \
  && cmake --build build-rig -j"$(nproc)" --target unit_byte_order unit_analysis unit_hearing >/dev/null \
  && for t in unit_byte_order unit_analysis unit_hearing; do
       build-rig/tests/rig/$t --gtest_color=no --gtest_brief=1 || exit 1
     done'
echo "unit tests on $arch: passed in $(minutes "$started")"

started=$(date +%s)
echo "Building the piano for $arch"
inside 'cmake -S . -B build-piano -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null \
  && cmake --build build-piano -j"$(nproc)" --target piano >/dev/null'
echo "built in $(minutes "$started"): $(file -b "$root/src/piano/build-piano/piano" | cut -d, -f1-2)"

# The rig starts the launcher with its own environment: the emulator finds
# the program's libraries and data under the system's root first. A
# big-endian guest on this little-endian machine meets two faults of the
# emulator's in PulseAudio's client library, both mended from outside: its
# mutexes made without priority inheritance (no_priority_inheritance.cpp),
# and its sound sent through the socket, not shared memory, whose memfd
# reaches the server unregistered (qemu 7.2: the server drops or freezes;
# 10.0: the client crashes).
emulator=("$qemu" -L "$root")
if [ "$(od -An -j5 -N1 -tu1 "$root/src/piano/build-piano/piano" | tr -d ' ')" = 2 ]; then
  inside 'g++ -O2 -shared -fPIC tests/e2e/no_priority_inheritance.cpp -o build-piano/no_priority_inheritance.so'
  emulator+=(-E LD_PRELOAD=/src/piano/build-piano/no_priority_inheritance.so
    -E PULSE_CLIENTCONFIG=/src/piano/build-piano/client.conf)
  printf 'enable-shm = no\nenable-memfd = no\n' >"$root/src/piano/build-piano/client.conf"
  echo "big-endian: priority inheritance and shared memory left out of its sound output"
fi
{
  echo '#!/bin/bash'
  printf 'exec'
  printf ' %q' "${emulator[@]}" "$root/src/piano/build-piano/piano"
  echo ' "$@"'
} >"$scratch/piano"
chmod +x "$scratch/piano"

echo "The $arch piano under $("$qemu" --version | head -n1), on this machine's rig"
cmake --build "$build" -j"$(nproc)" --target e2e_slow_machine piano_assets >/dev/null
started=$(date +%s)
PIANO_RIG_PROGRAM=$scratch/piano PIANO_RIG_PROGRAM_ELF=$root/src/piano/build-piano/piano \
  PIANO_RIG_DATA_DIR=$build PIANO_RIG_ARTEFACTS_DIR=$build/artefacts/$arch \
  "$build/tests/e2e/e2e_slow_machine" --gtest_color=no
echo "the $arch piano: passed in $(minutes "$started")"
