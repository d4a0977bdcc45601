#!/usr/bin/env bash
# Whether the release tarball builds and installs on its own, as on a system
# without Debian's tools: the tarball (packaging/upstream_tarball.sh) holds
# no debian/, and every dpkg tool on the PATH is shadowed by one that notes
# the call and fails. CMake configures, builds and installs it into a
# prefix, which must then hold the whole tree with the release's version and
# date; configured with its tests, it must leave out only the package's.
#   upstream_build.sh SOURCE WORK VERSION DATE
# VERSION and DATE (YYYY-MM-DD): the release's, as the top CMakeLists.txt
# says them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$1" && pwd)
work=$2
version=$3
date=$4
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() {
    echo "upstream_build.sh: $*" >&2
    exit 1
}

tarball=$("$here/../upstream_tarball.sh" "$source" "$work")
[ "$(basename "$tarball")" = "piano-$version.tar.xz" ] || fail "the tarball is $tarball, not piano-$version.tar.xz"
tar -xf "$tarball" -C "$work"
tree=$work/piano-$version
[ ! -e "$tree/debian" ] || fail "the tarball holds debian/"

calls=$work/dpkg-calls
mkdir "$work/no-dpkg"
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
    for tool in "$dir"/dpkg*; do
        [ -e "$tool" ] || continue
        printf '#!/bin/sh\necho "$0 $*" >>%q\nexit 127\n' "$calls" >"$work/no-dpkg/$(basename "$tool")"
        chmod +x "$work/no-dpkg/$(basename "$tool")"
    done
done
export PATH=$work/no-dpkg:$PATH
[ -z "$(command -v dpkg-parsechangelog | grep -v "^$work/no-dpkg/")" ] || fail "dpkg-parsechangelog is still on the PATH"

echo "Configuring, building and installing $(basename "$tarball") without dpkg"
{
    cmake -S "$tree" -B "$work/build" -DBUILD_TESTING=OFF \
        && cmake --build "$work/build" -j"$(nproc)" \
        && cmake --install "$work/build" --prefix "$work/prefix"
} >"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2
    fail "the build failed (log: $work/build.log)"
}
cmake -S "$tree" -B "$work/build-tests" -DBUILD_TESTING=ON >"$work/configure-tests.log" 2>&1 || {
    tail -n 30 "$work/configure-tests.log" >&2
    fail "configuring with the tests failed (log: $work/configure-tests.log)"
}
grep -q "No debian/ folder: the package's tests are left out" "$work/configure-tests.log" \
    || fail "configured with the tests, it did not say it left the package's tests out"
if [ -s "$calls" ]; then
    sed 's/^/  /' "$calls" >&2
    fail "the build called dpkg's tools"
fi

prefix=$work/prefix
for file in bin/piano libexec/piano/piano share/piano/musicals.ttf share/applications/piano.desktop \
    share/icons/hicolor/scalable/apps/piano.svg share/icons/hicolor/48x48/apps/piano.png share/man/man1/piano.1; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
notes=("$prefix"/share/piano/media/Piano.ff.*.ogg)
[ ${#notes[@]} -eq 7 ] || fail "${#notes[@]} notes installed, not seven"
metainfo=("$prefix"/share/metainfo/*.metainfo.xml)
grep -q "<release version=\"$version\" date=\"$date\"/>" "${metainfo[0]}" \
    || fail "the AppStream metadata does not name release $version of $date"
month=$(LC_ALL=C date -u -d "$date" '+%B %Y')
head -n 1 "$prefix/share/man/man1/piano.1" | grep -qF "\"$month\" \"piano $version\"" \
    || fail "the manual page's header does not name $month and piano $version"
echo "built and installed without dpkg: ${#notes[@]} notes, release $version of $date"
