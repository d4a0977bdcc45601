#!/usr/bin/env bash
# Sets the notes of one build beside another's (two builds' notes/ folders
# from ./run build-in, or two media/ folders): per note each one's length,
# loudness (RMS) and peak, whether the two files are the same bytes, and
# the peak of the difference of their decoded samples (how far apart they
# sound; -inf when they decode the same). Fails when either holds no notes,
# a note is missing from either or their lengths differ.
#   compare_notes.sh DIR_A DIR_B
set -euo pipefail
a=$1
b=$2
for dir in "$a" "$b"; do
    if ! compgen -G "$dir/*.ogg" >/dev/null; then
        echo "no notes (*.ogg) in $dir" >&2
        exit 1
    fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stat_of() { # $1: a file; $2: a line of sox's stats
    # The fourth field: the overall figure, before any channel's.
    sox "$1" -n stats 2>&1 | awk -v key="$2" 'index($0, key) == 1 { print $4 }'
}
printf '%-16s %17s %19s %19s %6s %10s\n' note 'length s (A B)' 'RMS dBFS (A B)' 'peak dBFS (A B)' same 'diff dBFS'
status=0
shopt -s nullglob
names=()
for file in "$a"/*.ogg "$b"/*.ogg; do names+=("$(basename "$file")"); done
for name in $(printf '%s\n' "${names[@]}" | sort -u); do
    if [ ! -e "$a/$name" ] || [ ! -e "$b/$name" ]; then
        echo "$name: only in one of $a and $b" >&2
        status=1
        continue
    fi
    sox "$a/$name" "$tmp/a.wav"
    sox "$b/$name" "$tmp/b.wav"
    length_a=$(soxi -D "$tmp/a.wav")
    length_b=$(soxi -D "$tmp/b.wav")
    same=no
    ! cmp -s "$a/$name" "$b/$name" || same=yes
    sox -m -v 1 "$tmp/a.wav" -v -1 "$tmp/b.wav" "$tmp/diff.wav"
    printf '%-16s %8.3f %8.3f %9s %9s %9s %9s %6s %10s\n' "${name%.ogg}" "$length_a" "$length_b" \
        "$(stat_of "$tmp/a.wav" 'RMS lev dB')" "$(stat_of "$tmp/b.wav" 'RMS lev dB')" \
        "$(stat_of "$tmp/a.wav" 'Pk lev dB')" "$(stat_of "$tmp/b.wav" 'Pk lev dB')" \
        "$same" "$(stat_of "$tmp/diff.wav" 'Pk lev dB')"
    if [ "$length_a" != "$length_b" ]; then
        echo "${name%.ogg}: $length_a s in $a, $length_b s in $b" >&2
        status=1
    fi
done
exit $status
