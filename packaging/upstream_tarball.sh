#!/usr/bin/env bash
# Makes the release tarball, as the piano is published upstream:
# OUT/piano-VERSION.tar.xz, one folder piano-VERSION/ holding the tree
# without debian/ (the Debian package adds its own), the version and the
# release date those of the top CMakeLists.txt. The same tree makes the same
# bytes: names sorted, times the release date's, owner root.
#   upstream_tarball.sh SOURCE OUT
# Prints the tarball's path. The tree is what git tracks and what is not yet
# added, less the ignored build folders; without git (a tree copied without
# .git, or unpacked from a tarball), every file less the build folders.
set -euo pipefail
source=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(sed -n 's/^project(piano VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
date=$(sed -n 's/^set(PIANO_RELEASE_DATE \([0-9-]*\))$/\1/p' "$source/CMakeLists.txt")
if [ -z "$version" ] || [ -z "$date" ]; then
    echo "upstream_tarball.sh: no project version or PIANO_RELEASE_DATE in $source/CMakeLists.txt" >&2
    exit 1
fi
tarball=$out/piano-$version.tar.xz
list=$(mktemp)
trap 'rm -f "$list"' EXIT
cd "$source"
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$source" ]; then
    git ls-files -z --cached --others --exclude-standard \
        | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done
else
    find . \( -path './build*' -o -path './obj-*' -o -path './.git' -o -path './debian' \) -prune \
        -o \( -type f -o -type l \) -printf '%P\0'
fi | grep -zv '^debian/' | LC_ALL=C sort -z >"$list"
tar --create --no-recursion --null --files-from="$list" --transform="s,^,piano-$version/," \
    --sort=name --mtime="$date 00:00:00Z" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go=rX' --format=posix --pax-option='exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime' \
    | xz -6 --threads=1 >"$tarball"
echo "$tarball"
