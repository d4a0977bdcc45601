#!/usr/bin/env bash
# Renders the seven piano notes the program loads (media/Piano.ff.<N>.ogg)
# from the acoustic grand piano (GM program 0) of a Debian General MIDI
# soundfont. Usage: render_notes.sh OUT_DIR   (writes OUT_DIR/Piano.ff.*.ogg)
#
# Each note: a tiny MIDI file of ours (note held 2.5 s, then released) is
# rendered dry by fluidsynth at 44.1 kHz; sox mixes it to mono, cuts the
# silence before the onset, levels the peak to -18 dBFS (seven notes summed
# stay below full scale), keeps 3.2 s (the release is over by about 3.0 s)
# and fades the last 0.3 s to zero; oggenc encodes it.
set -euo pipefail

out_dir=${1:?usage: render_notes.sh OUT_DIR}

missing=()
for tool in fluidsynth sox oggenc; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    echo "render_notes.sh: ERROR: missing tool(s): ${missing[*]}" >&2
    echo "  install: apt-get install fluidsynth sox vorbis-tools" >&2
    exit 1
fi

soundfont=
for sf in /usr/share/sounds/sf3/MuseScore_General_Lite.sf3 \
          /usr/share/sounds/sf2/FluidR3_GM.sf2; do
    if [[ -r $sf ]]; then soundfont=$sf; break; fi
done
if [[ -z $soundfont ]]; then
    echo "render_notes.sh: ERROR: no General MIDI soundfont found" >&2
    echo "  install: apt-get install musescore-general-soundfont-small" >&2
    echo "       or: apt-get install fluid-soundfont-gm" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Format-0 MIDI file, 480 ticks per quarter note at the default 120 bpm,
# so 960 ticks = 1 s. Track (17 bytes):
#   0 ticks     program change ch.1 -> 0 (acoustic grand)
#   0 ticks     note on, velocity 112 (ff)
#   2400 ticks  note off                   (2.5 s; VLQ 0x92 0x60)
#   1440 ticks  end of track               (4.0 s; VLQ 0x8B 0x20, room for the release)
write_midi() { # $1 = MIDI note number, $2 = file
    local n
    n=$(printf '\\x%02x' "$1")
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0' >"$2"
    printf 'MTrk\x00\x00\x00\x11' >>"$2"
    printf "\\x00\\xc0\\x00\\x00\\x90${n}\\x70\\x92\\x60\\x80${n}\\x40\\x8b\\x20\\xff\\x2f\\x00" >>"$2"
}

for entry in C3:48 D3:50 E3:52 F3:53 G3:55 A3:57 B3:59; do
    name=${entry%%:*} key=${entry##*:}
    write_midi "$key" "$tmp/$name.mid"
    fluidsynth -q -n -i -R 0 -C 0 -g 0.5 -r 44100 -T wav -O float \
        -F "$tmp/$name.raw.wav" "$soundfont" "$tmp/$name.mid" >/dev/null
    # silence: drop everything before the first sample above -80 dBFS (the
    # attack starts from near zero, no click; the onset is the file start).
    sox -V1 "$tmp/$name.raw.wav" -b 16 "$tmp/$name.wav" \
        remix - silence 1 1s -80d trim 0 3.2 gain -n -18 fade t 0 3.2 0.3
    oggenc -Q -q 3 -o "$tmp/Piano.ff.$name.ogg" "$tmp/$name.wav"
done

# Move into place only once all seven exist, so a failed run leaves none.
mkdir -p "$out_dir"
mv -f "$tmp"/Piano.ff.*.ogg "$out_dir"/
