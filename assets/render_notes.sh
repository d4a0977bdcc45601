#!/usr/bin/env bash
# Renders the piano notes the program loads (media/Piano.ff.<NOTE>.ogg)
# from the acoustic grand piano (GM program 0) of Debian's MuseScore General
# soundfont (small). Usage: render_notes.sh NOTE_GAIN OUT_DIR NOTE...
#   NOTE_GAIN  the build's note_gain tool (K-weighted loudness, BS.1770)
#   OUT_DIR    where Piano.ff.<NOTE>.ogg go
#   NOTE       a natural note and its octave (C3 ... B3): the build's list,
#              PIANO_NOTES in the top CMakeLists.txt
#
# One MIDI file of ours plays the notes 10 s apart, each struck at
# velocity 127 (the ff layer with its filter fully open) and held for
# NOTE_SECONDS - 0.5 s; one fluidsynth run renders it dry, in stereo as the
# piano was recorded. sox cuts each note from its onset to NOTE_SECONDS (the
# damper's release is over by then), fades in over 2 ms (the first sample is
# then silence, no click) and fades the last 0.2 s of the release; note_gain
# levels every note to the same loudness over its first second; oggenc
# encodes them. The same notes every build, byte for byte (a reproducible
# package): sox runs repeatable (-R: its dither's noise the same every run)
# and oggenc gives each stream a fixed serial number (its MIDI key) in place
# of a random one.
set -euo pipefail

usage="usage: render_notes.sh NOTE_GAIN OUT_DIR NOTE..."
note_gain=${1:?$usage}
out_dir=${2:?$usage}
shift 2
names=("$@")
((${#names[@]})) || { echo "$usage" >&2; exit 1; }

# How long each note sounds, in seconds. Longer notes layer into more
# soundings at once: at 50 presses a second about 300 at 6 s, 400 at 8 s,
# a third more mixing work.
NOTE_SECONDS=6
# Each note's loudness over its first second. One note then peaks at -13 to
# -15 dBFS, a chord of all seven keys at -2.5 dBFS, and fast playing (15
# presses a second over mixed keys) at -1 dBFS at worst.
LOUDNESS_LUFS=-25
# Vorbis quality: 33 dB SNR against the lossless render; the noise in the
# weakest bands stops falling here.
VORBIS_QUALITY=6

missing=()
for tool in fluidsynth sox oggenc; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    echo "render_notes.sh: ERROR: missing tool(s): ${missing[*]}" >&2
    echo "  install: apt-get install fluidsynth sox vorbis-tools" >&2
    exit 1
fi

soundfont=/usr/share/sounds/sf3/MuseScore_General_Lite.sf3
if [[ ! -r $soundfont ]]; then
    echo "render_notes.sh: ERROR: $soundfont not found" >&2
    echo "  install: apt-get install musescore-general-soundfont-small" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A MIDI variable-length quantity, as printf escapes.
vlq() {
    local value=$1 bytes=()
    bytes=($((value & 0x7f)))
    value=$((value >> 7))
    while ((value)); do
        bytes=($(((value & 0x7f) | 0x80)) "${bytes[@]}")
        value=$((value >> 7))
    done
    printf '\\x%02x' "${bytes[@]}"
}

# Each name with its MIDI key number, "C3:48": 12 per octave from C-1 = 0.
declare -A semitone=([C]=0 [D]=2 [E]=4 [F]=5 [G]=7 [A]=9 [B]=11)
notes=()
for name in "${names[@]}"; do
    if [[ ! $name =~ ^([A-G])([0-9])$ ]]; then
        echo "render_notes.sh: ERROR: not a natural note and octave: $name" >&2
        exit 1
    fi
    notes+=("$name:$((12 * (BASH_REMATCH[2] + 1) + semitone[${BASH_REMATCH[1]}]))")
done
spacing_seconds=10

# Format-0 MIDI file, 480 ticks per quarter note at the default 120 bpm, so
# 960 ticks = 1 s: program change to 0 (acoustic grand), then each note on
# at velocity 127, off (velocity 64) after the hold, the next one a spacing
# after the previous.
ticks_per_second=960
hold=$((ticks_per_second * (NOTE_SECONDS * 2 - 1) / 2))
spacing=$((ticks_per_second * spacing_seconds))
printf '\x00\xc0\x00' >"$tmp/track"
delta=0
for entry in "${notes[@]}"; do
    key=$(printf '\\x%02x' "${entry##*:}")
    printf "$(vlq "$delta")\\x90${key}\\x7f$(vlq "$hold")\\x80${key}\\x40" >>"$tmp/track"
    delta=$((spacing - hold))
done
printf "$(vlq "$delta")\\xff\\x2f\\x00" >>"$tmp/track"
length=$(stat -c %s "$tmp/track")
{
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk'
    printf "$(printf '\\x%02x' $((length >> 24 & 255)) $((length >> 16 & 255)) $((length >> 8 & 255)) $((length & 255)))"
    cat "$tmp/track"
} >"$tmp/notes.mid"

fluidsynth -q -n -i -R 0 -C 0 -g 0.5 -r 44100 -T wav -O float \
    -F "$tmp/notes.wav" "$soundfont" "$tmp/notes.mid" >/dev/null

# Each note from its onset: everything before the first sample above
# -80 dBFS goes.
index=0
for entry in "${notes[@]}"; do
    name=${entry%%:*}
    sox -R -V1 "$tmp/notes.wav" -t f32 "$tmp/$name.f32" \
        trim $((index * spacing_seconds)) "$spacing_seconds" silence 1 1s -80d trim 0 "$NOTE_SECONDS"
    index=$((index + 1))
done

files=()
for entry in "${notes[@]}"; do files+=("$tmp/${entry%%:*}.f32"); done
"$note_gain" "$LOUDNESS_LUFS" "${files[@]}" >"$tmp/gains"
mapfile -t gains <"$tmp/gains"
index=0
for entry in "${notes[@]}"; do
    name=${entry%%:*}
    sox -R -V1 -t f32 -r 44100 -c 2 "$tmp/$name.f32" -b 16 "$tmp/$name.wav" \
        gain "${gains[index]}" fade t 0.002 "$NOTE_SECONDS" 0.2
    oggenc -Q -q "$VORBIS_QUALITY" --serial "${entry##*:}" -o "$tmp/Piano.ff.$name.ogg" "$tmp/$name.wav"
    index=$((index + 1))
done

# Move into place only once all of them exist, so a failed run leaves none.
mkdir -p "$out_dir"
mv -f "$tmp"/Piano.ff.*.ogg "$out_dir"/
