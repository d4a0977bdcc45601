#!/usr/bin/env bash
# The installer, installed and uninstalled silently (/S) under Wine, in a
# Wine prefix of its own on an X server of its own, both removed on every
# way out. Usage: installer_test.sh [OUT]
#   OUT  build.sh's output folder (build-windows in the tree by default),
#        with the installer piano-VERSION-windows-x64-setup.exe and the
#        zip's folder piano-VERSION-windows-x64/, VERSION the release's
#        (the top CMakeLists.txt's project version)
# Installed: the folder's files, the same bytes, in %LOCALAPPDATA%\Programs\Piano
# with the uninstaller and nothing else; a Start-menu shortcut to piano.exe
# that starts it in that folder, with its icon; the entry in the list of
# installed programs, its version the release's. Uninstalled: none of it
# left. Uninstalled again with a file of the user's in the folder and in
# media: those files and their folders stay, and nothing else.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath "${1:-$here/../../build-windows}")
version=$(sed -n 's/^project(piano VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
setup=$out/piano-$version-windows-x64-setup.exe
folder=$out/piano-$version-windows-x64
if [ ! -f "$setup" ] || [ ! -d "$folder" ]; then
  echo "installer_test.sh: no $setup and $folder: build them first (packaging/windows/build.sh)" >&2
  exit 1
fi
for tool in wine wineboot wineserver winepath Xvfb python3; do
  command -v "$tool" >/dev/null || {
    echo "installer_test.sh: $tool missing (apt-get install wine wine64 xvfb python3)" >&2
    exit 1
  }
done

scratch=$(mktemp -d)
# No Mono or Gecko offered, and no menu entries, icons or file types made in
# the user's home for what the installer puts in the Start menu.
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe='
xvfb=""
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  # The folder of /tmp that Wine keeps its server's socket in goes with the
  # prefix: Debian's Wine names it in the prefix, upstream's names it after
  # the prefix's device and inode.
  local server=""
  [ ! -f "$WINEPREFIX/wineserver" ] || server=$(cat "$WINEPREFIX/wineserver")
  if [ -n "$server" ] && [[ $server != */* ]]; then
    rm -rf "/tmp/$server"
  elif [ -d "$WINEPREFIX" ]; then
    rm -rf "/tmp/.wine-$(id -u)/server-$(stat -c '%d %i' "$WINEPREFIX" | xargs printf '%x-%x')"
    rmdir "/tmp/.wine-$(id -u)" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT
# An X server of its own: the installer's and Wine's windows show nowhere.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "installer_test.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$scratch/display")

failures=0
fail() { echo "installer_test.sh: FAIL: $*" >&2; failures=$((failures + 1)); }

started=$SECONDS
wineboot -i >/dev/null 2>&1
echo "installer_test.sh: Wine prefix made in $((SECONDS - started)) s"
windows_folder() { wine cmd /c echo "%$1%" | tr -d '\r\n'; }
local_app_data=$(windows_folder LOCALAPPDATA)
install_dir_windows="$local_app_data\\Programs\\Piano"
install_dir=$(winepath -u "$install_dir_windows" 2>/dev/null)
shortcut=$(winepath -u "$(windows_folder APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Piano.lnk" 2>/dev/null)
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Piano'

install() {
  local started=$SECONDS
  wine "$setup" /S || fail "the installer ended with status $?"
  echo "installer_test.sh: installed in $((SECONDS - started)) s"
}
# The uninstaller copies itself away and runs from there: done once every
# process of the prefix has ended.
uninstall() {
  local started=$SECONDS
  wine "$install_dir/uninstall.exe" /S || fail "the uninstaller ended with status $?"
  timeout 120 wineserver -w || fail "the uninstaller still ran after 120 s"
  echo "installer_test.sh: uninstalled in $((SECONDS - started)) s"
}
files_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
registry_values() { wine reg query "$key" 2>/dev/null | tr -d '\r' | awk 'NF >= 3 && $2 ~ /^REG_/'; }
# One value of the entry, as reg prints it (a DWORD as 0x...).
registry_value() { awk -v name="$1" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print }' <<<"$2"; }

# ---------------------------------------------------------------- installed

install
if [ -d "$install_dir" ]; then
  diff <(files_of "$folder"; echo ./uninstall.exe) <(files_of "$install_dir" | LC_ALL=C sort) >"$scratch/diff" \
    || fail "the installed files are not the zip's and the uninstaller: $(cat "$scratch/diff")"
  diff -r -q --exclude=uninstall.exe "$folder" "$install_dir" >"$scratch/diff" \
    || fail "installed files differ from the zip's: $(cat "$scratch/diff")"
else
  fail "nothing installed in $install_dir_windows"
fi

if [ -f "$shortcut" ]; then
  link=$(python3 "$here/shell_link.py" "$shortcut")
  expect_link() { # field, value
    local value
    value=$(sed -n "s/^$1=//p" <<<"$link")
    [ "${value,,}" = "${2,,}" ] || fail "the shortcut's $1 is '$value', not '$2'"
  }
  expect_link target "$install_dir_windows\\piano.exe"
  expect_link working_dir "$install_dir_windows"
  expect_link arguments ""
  expect_link icon "$install_dir_windows\\piano.exe"
  expect_link icon_index 0
else
  fail "no Start-menu shortcut $shortcut"
fi

# No entry at all is a failure of each value below, not an end of the test.
values=$(registry_values || true)
expect_value() { # name, value
  local value
  value=$(registry_value "$1" "$values")
  [ "$value" = "$2" ] || fail "the uninstall entry's $1 is '$value', not '$2'"
}
expect_value DisplayName Piano
expect_value DisplayVersion "$version"
expect_value DisplayIcon "$install_dir_windows\\piano.exe,0"
expect_value Publisher "The piano developers"
expect_value InstallLocation "$install_dir_windows"
expect_value UninstallString "\"$install_dir_windows\\uninstall.exe\""
expect_value QuietUninstallString "\"$install_dir_windows\\uninstall.exe\" /S"
expect_value NoModify 0x1
expect_value NoRepair 0x1
size=$(registry_value EstimatedSize "$values")
folder_kb=$(du -s --apparent-size --block-size=1024 "$folder" | cut -f1)
[ "$((size))" -eq "$folder_kb" ] || fail "the uninstall entry's EstimatedSize is '$size', not $folder_kb KB"

# ---------------------------------------------------------------- uninstalled

uninstall
[ ! -e "$install_dir" ] || fail "left behind in $install_dir_windows: $(files_of "$install_dir" | paste -sd' ')"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left behind"
[ -z "$(registry_values)" ] || fail "the uninstall entry is left behind"

# ---------------------------------------------------------------- the user's files kept

install
user_files=("my notes.txt" "media/my recording.ogg")
for file in "${user_files[@]}"; do echo "the user's" >"$install_dir/$file"; done
uninstall
kept=$(files_of "$install_dir" 2>/dev/null || true)
expected=$(printf './%s\n' "${user_files[@]}" media | LC_ALL=C sort)
[ "$kept" = "$expected" ] || fail "after an uninstall with the user's files, $install_dir_windows holds: $kept"

if ((failures)); then
  echo "installer_test.sh: $failures failure(s)" >&2
  exit 1
fi
echo "installer_test.sh: the installer installs and uninstalls as it should ($((SECONDS - started)) s)"
