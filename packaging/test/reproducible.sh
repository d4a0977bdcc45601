#!/usr/bin/env bash
# Whether the package is reproducible: two builds of the same source give
# byte-identical .deb files. The second build differs from the first as
# reprotest varies builds: another build path (deeper, another name), a
# later time, another time zone, locale and umask, one job instead of two;
# and without the build-time tests (nocheck), which must not change what is
# built.
#   reproducible.sh SOURCE WORK [FIRST]
# SOURCE: the source tree; WORK: a scratch folder for the builds; FIRST: a
# folder holding the first build's .deb files (build_package.sh's OUT), made
# here when not given. Where the packages differ, it names each file that
# differs inside them (and diffoscope shows how, when installed) and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$1" && pwd)
work=$2
first=${3:-}
mkdir -p "$work"
work=$(cd "$work" && pwd)

if [ -z "$first" ]; then
    first=$work/first
    echo "First build, in $first/piano"
    TZ=UTC LC_ALL=C.UTF-8 PARALLEL=2 "$here/build_package.sh" "$source" "$first" piano >/dev/null
fi
second=$work/second
echo "Second build, in $second/another/build-path/piano-source: TZ, locale, umask, jobs and nocheck changed"
(
    umask 0002
    TZ=Pacific/Kiritimati LC_ALL=C PARALLEL=1 DEB_BUILD_OPTIONS=nocheck "$here/build_package.sh" "$source" "$second" another/build-path/piano-source >/dev/null
)

status=0
shopt -s nullglob
debs=("$first"/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
    echo "no .deb in $first" >&2
    exit 1
fi
for deb in "${debs[@]}"; do
    name=$(basename "$deb")
    if [ ! -e "$second/$name" ]; then
        echo "DIFFERS: $name is missing from the second build" >&2
        status=1
    elif cmp -s "$deb" "$second/$name"; then
        echo "same: $name ($(sha256sum <"$deb" | cut -c1-16)…)"
    else
        echo "DIFFERS: $name" >&2
        status=1
        # Every file in it, control files included, compared.
        rm -rf "$work/unpacked"
        mkdir -p "$work/unpacked"
        dpkg-deb -R "$deb" "$work/unpacked/first"
        dpkg-deb -R "$second/$name" "$work/unpacked/second"
        (cd "$work/unpacked" && diff -rq first second | sed 's/^/  /' >&2) || true
        if command -v diffoscope >/dev/null; then
            diffoscope --text "$work/$name.diffoscope.txt" "$deb" "$second/$name" >/dev/null || true
            head -n 60 "$work/$name.diffoscope.txt" | sed 's/^/  /' >&2
            echo "  (diffoscope's whole report: $work/$name.diffoscope.txt)" >&2
        fi
    fi
done
for deb in "$second"/*.deb; do
    [ -e "$first/$(basename "$deb")" ] || { echo "DIFFERS: $(basename "$deb") is only in the second build" >&2; status=1; }
done
[ $status -eq 0 ] && echo "reproducible: ${#debs[@]} package(s) byte-identical across the two builds"
exit $status
