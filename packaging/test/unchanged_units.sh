#!/usr/bin/env bash
# Runs ./run COMMAND for each COMMAND in turn and fails when one leaves the
# machine starting anything it did not start before: every unit enabled for
# the system or for every user (a link under /etc/systemd/system or
# /etc/systemd/user), and for each user of /home (under their
# ~/.config/systemd/user), must be exactly as it was before the command.
# ./run unchanged-units runs it:
#   unchanged_units.sh [--desktop[=pipewire|pulseaudio]] COMMAND...
# --desktop first makes the system a desktop's as far as its sound goes, as
# Debian 13 installs one: PipeWire's sound server (pipewire-pulse and
# WirePlumber) installed by apt-get and enabled for every user by its own
# packages, and a user; --desktop=pulseaudio, PulseAudio's instead, as
# Debian 12's Xfce and KDE desktops have it. It installs on this machine,
# so it runs only in a system that ./run test-in made (and removes
# afterwards).
# A COMMAND fails the check when it fails; play, which without a display
# ends with status 1 once it has built the piano, is judged by its build.
# Prints the enabled units that changed, the sound server a login would
# start before and after, and the seconds each command took.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The links that enable units, each as "link -> what it points to".
enabled_units() {
  { find /etc/systemd/system /etc/systemd/user /home/*/.config/systemd/user -type l \
    -printf '%p -> %l\n' 2>/dev/null || true; } | sort
}

# The sound server every user's login starts: the one whose socket is enabled.
login_sound_server() {
  local servers=()
  [ ! -L /etc/systemd/user/sockets.target.wants/pipewire-pulse.socket ] || servers+=("PipeWire's (pipewire-pulse.socket)")
  [ ! -L /etc/systemd/user/sockets.target.wants/pulseaudio.socket ] || servers+=("PulseAudio (pulseaudio.socket)")
  case ${#servers[@]} in
    0) echo "none enabled" ;;
    1) echo "${servers[0]}" ;;
    *) echo "left to chance: ${servers[*]}" ;;
  esac
}

# A desktop's sound server: its packages, and the socket its login starts.
declare -A desktop_packages=([pipewire]="pipewire-pulse wireplumber" [pulseaudio]=pulseaudio)
declare -A desktop_servers=([pipewire]="PipeWire's (pipewire-pulse.socket)" [pulseaudio]="PulseAudio (pulseaudio.socket)")
desktop=
case ${1:-} in
  --desktop | --desktop=pipewire) desktop=pipewire ;;
  --desktop=pulseaudio) desktop=pulseaudio ;;
esac
if [ -n "$desktop" ]; then
  shift
  # ./run test-in's system alone holds this file: nothing is installed on
  # a machine that someone uses.
  if [ ! -e /etc/apt/apt.conf.d/50piano-valid-until ]; then
    echo "--desktop installs a sound server: only in a system made by ./run test-in" >&2
    exit 2
  fi
  echo "Making this system a desktop's: ${desktop_packages[$desktop]}, enabled by their packages; a user"
  apt-get update -qq
  # shellcheck disable=SC2086 # a list of packages
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${desktop_packages[$desktop]} >/dev/null
  id -u player >/dev/null 2>&1 || useradd --create-home player
  if [ "$(login_sound_server)" != "${desktop_servers[$desktop]}" ]; then
    echo "${desktop_packages[$desktop]} did not enable its socket for every user: $(login_sound_server)" >&2
    exit 1
  fi
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--desktop[=pipewire|pulseaudio]] COMMAND... (each one run as ./run COMMAND)" >&2
  exit 2
fi

before=$(enabled_units)
echo "Enabled units: $(wc -l <<<"$before"); the sound server of the next login: $(login_sound_server)"
failed=0
# What a command's build is newer than: one file, gone on every way out.
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
for command in "$@"; do
  echo "=== ./run $command"
  started=$SECONDS
  touch "$marker"
  status=0
  # shellcheck disable=SC2086 # a command and its arguments, as test-in takes them
  ./run $command || status=$?
  echo "=== ./run $command: $((SECONDS - started)) s, exit status $status"
  if [ $status -ne 0 ]; then
    if [ "$command" = play ] && [ -z "${DISPLAY:-}" ] && [ build/piano -nt "$marker" ]; then
      echo "(no display to play on: the piano was built)"
    else
      echo "./run $command failed" >&2
      failed=1
    fi
  fi
  after=$(enabled_units)
  if [ "$after" != "$before" ]; then
    echo "./run $command changed the units enabled on this machine:" >&2
    { diff <(echo "$before") <(echo "$after") || true; } \
      | sed -n 's/^</  no longer enabled:/p; s/^>/  newly enabled:/p' >&2
    echo "The sound server of the next login: $(login_sound_server)" >&2
    failed=1
    before=$after
  else
    echo "Enabled units unchanged; the sound server of the next login: $(login_sound_server)"
  fi
done
exit $failed
