#!/usr/bin/env bash
# Builds the Windows piano on Debian and packs it for Windows users:
#   OUT/piano-VERSION-windows-x64.zip        one folder, piano-VERSION-windows-x64/, to unpack
#                                            anywhere and start by double-clicking piano.exe
#   OUT/piano-VERSION-windows-x64-setup.exe  a per-user installer (NSIS)
# Usage: build.sh [OUT]   (OUT: build-windows in the tree by default)
#
# The libraries (Allegro, libogg, libvorbis, FreeType) are built once, from
# Debian's source packages of the release this machine runs, by
# dependencies.sh, and kept in CACHE (PIANO_WINDOWS_CACHE, by default
# ${XDG_CACHE_HOME:-~/.cache}/piano-windows) under a key of their versions,
# the compiler's and the build scripts': a build finding its key there
# builds the piano alone. The sources come through an apt configuration of
# the cache's own (deb-src entries of this release's archives, their lists
# in the cache): the system's apt is left as it was.
#
# The same tree gives the same zip and the same installer, byte for byte:
# every file dated the release's day (SOURCE_DATE_EPOCH, from
# PIANO_RELEASE_DATE), the exe without a link time or build paths, the zip's
# entries in one order, without extra fields.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
out=${1:-$tree/build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
triple=x86_64-w64-mingw32

missing=()
for tool in $triple-g++ $triple-windres $triple-objdump makensis icotool rsvg-convert zip \
  dpkg-source cmake; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "build.sh: missing tool(s): ${missing[*]}" >&2
  echo "  install: apt-get install g++-mingw-w64-x86-64 nsis icoutils librsvg2-bin zip dpkg-dev cmake" >&2
  exit 1
fi

# The release, as the top CMakeLists.txt names it.
version=$(sed -n 's/^project(piano VERSION \([0-9.]*\).*/\1/p' "$tree/CMakeLists.txt")
release_date=$(sed -n 's/^set(PIANO_RELEASE_DATE \([0-9-]*\))$/\1/p' "$tree/CMakeLists.txt")
if [ -z "$version" ] || [ -z "$release_date" ]; then
  echo "build.sh: no project version or PIANO_RELEASE_DATE in $tree/CMakeLists.txt" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(date -u -d "$release_date" +%s)
# zip writes local times: the same in every time zone.
export TZ=UTC
name=piano-$version-windows-x64
# Seconds since a time taken from EPOCHREALTIME, to a tenth.
since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }'; }

# ---------------------------------------------------------------- the libraries

cache=${PIANO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/piano-windows}
mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial"
# One build at a time uses the cache.
exec 9>"$cache/lock"
flock 9

# Source entries for the archives this machine installs its release from:
# its deb entries of the release's own suites (bookworm, bookworm-updates,
# bookworm-security: no backports), as deb-src, in deb822 and one-line form
# alike.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
suites=" $codename $codename-updates $codename-security "
apt_config=$cache/apt/sources
mkdir -p "$apt_config/parts"
{
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    awk -v suites="$suites" 'BEGIN { RS = ""; ORS = "\n"; FS = "\n" }
      {
        entry = ""; deb = 0; kept = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Enabled: *no/) next
          if (line ~ /^Types:/) { deb = line ~ /[ \t]deb([ \t]|$)/; line = "Types: deb-src" }
          if (line ~ /^Suites:/) {
            n = split(substr(line, 8), words, /[ \t]+/)
            for (j = 1; j <= n; j++) if (words[j] != "" && index(suites, " " words[j] " ")) kept = kept " " words[j]
            line = "Suites:" kept
          }
          entry = entry line "\n"
        }
        if (deb && kept != "") print entry
      }' "$file"
  done
} >"$apt_config/parts/release.sources"
{
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    awk -v suites="$suites" '$1 == "deb" { for (i = 2; i <= NF; i++) if (index(suites, " " $i " ")) {
        $1 = "deb-src"; print; break } }' "$file"
  done
} >"$apt_config/release.list"
apt_private=(-o Dir::Etc::SourceList="$apt_config/release.list" -o Dir::Etc::SourceParts="$apt_config/parts"
  -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt")
packages=(allegro5 libogg libvorbis freetype)
echo "build.sh: the source packages of Debian $codename"
apt-get "${apt_private[@]}" update -qq
# Their versions, from the .dsc each would fetch.
sources=$(apt-get "${apt_private[@]}" source --print-uris -qq "${packages[@]}" \
  | awk '$2 ~ /\.dsc$/ { sub(/\.dsc$/, "", $2); print $2 }')
if [ "$(wc -l <<<"$sources")" -ne ${#packages[@]} ]; then
  echo "build.sh: expected ${#packages[@]} source packages (${packages[*]}), found: $sources" >&2
  exit 1
fi

# The key: the sources, the compiler (its package and the mingw-w64
# runtime's), and the scripts that build them.
compiler_packages=$(dpkg -S "$(readlink -f "$(command -v $triple-gcc)")" "$(readlink -f "$(command -v $triple-g++)")" \
  | cut -d: -f1 | tr ', ' '\n\n' | sed '/^$/d' | sort -u)
compiler=$(dpkg-query -W -f='${Package} ${Version}\n' $compiler_packages mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)
key_text=$(printf '%s\n' "$sources" "$compiler" "$(cd "$here" && sha256sum dependencies.sh toolchain.cmake)")
key=$(sha256sum <<<"$key_text" | cut -c1-16)
prefix=$cache/deps-$key
started=$EPOCHREALTIME
if [ -e "$prefix/built" ]; then
  echo "build.sh: the libraries from the cache: $prefix"
else
  rm -rf "$prefix"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  (cd "$scratch" && apt-get "${apt_private[@]}" source -qq "${packages[@]}" >/dev/null 2>"$scratch/source.log") \
    || { cat "$scratch/source.log" >&2; exit 1; }
  "$here/dependencies.sh" "$scratch" "$prefix"
  printf '%s\n' "$key_text" >"$prefix/built"
  rm -rf "$scratch"
  trap - EXIT
  # Libraries built for another key are of no more use.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'deps-*' ! -name "deps-$key" -exec rm -rf {} +
  echo "build.sh: the libraries built in $(since "$started") s: $prefix"
fi
flock -u 9

# ---------------------------------------------------------------- the piano

started=$EPOCHREALTIME
build=$out/build
rm -rf "$build"
cmake -S "$tree" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DPIANO_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$out/build.log" 2>&1 \
  && cmake --build "$build" -j"$(nproc)" >>"$out/build.log" 2>&1 \
  || { tail -n 50 "$out/build.log" >&2; exit 1; }
echo "build.sh: the piano built in $(since "$started") s"

# Nothing but Windows' own DLLs: none of the compiler's runtime, of
# Allegro's or of another program's.
windows_dlls=(advapi32.dll comdlg32.dll d3d9.dll dinput8.dll dsound.dll gdi32.dll glu32.dll kernel32.dll
  msvcrt.dll ole32.dll oleaut32.dll opengl32.dll psapi.dll shell32.dll shlwapi.dll user32.dll winmm.dll)
imports=$($triple-objdump -p "$build/piano.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "build.sh: found no imports in piano.exe" >&2; exit 1; }
for dll in $imports; do
  if [[ " ${windows_dlls[*]} " != *" $dll "* ]]; then
    echo "build.sh: piano.exe imports $dll, which is not one of Windows' own DLLs" >&2
    exit 1
  fi
done
echo "build.sh: piano.exe imports Windows' own DLLs alone:" $imports

# ---------------------------------------------------------------- the folder

started=$EPOCHREALTIME
stage=$out/$name
rm -rf "$stage"
mkdir -p "$stage/media" "$stage/licences"
cp "$build/piano.exe" "$build/musicals.ttf" "$stage/"
cp "$build"/media/Piano.ff.*.ogg "$stage/media/"
# Text for Windows' editors: CRLF line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
sed "s/@VERSION@/$version/" "$here/README.txt" | sed 's/\r*$/\r/' >"$stage/README.txt"
crlf "$here/licences.txt" "$stage/licences/README.txt"
crlf "$tree/LICENSE" "$stage/licences/piano.txt"
for licence in "$prefix"/licences/*.txt; do
  crlf "$licence" "$stage/licences/$(basename "$licence")"
done
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime.txt"
crlf /usr/share/common-licenses/GPL-3 "$stage/licences/GPL-3.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licences/mingw-w64.txt"
crlf /usr/share/doc/fonts-dejavu-core/copyright "$stage/licences/dejavu.txt"
crlf /usr/share/doc/musescore-general-soundfont-small/copyright "$stage/licences/soundfont.txt"

# One mode and one date for every file and folder.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/piano.exe"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

zipfile=$out/$name.zip
rm -f "$zipfile"
(cd "$out" && find "$name" | LC_ALL=C sort | zip -q -X -@ "$zipfile")
echo "build.sh: $zipfile ($(stat -c %s "$zipfile") bytes) made in $(since "$started") s"

# ---------------------------------------------------------------- the installer

# The files the installer writes and its uninstaller deletes, one list.
started=$EPOCHREALTIME
nsis=$out/nsis
rm -rf "$nsis"
mkdir -p "$nsis"
(
  cd "$stage"
  find . -type d | LC_ALL=C sort | sed 's|^\./\?||' | while read -r folder; do
    printf 'SetOutPath "$INSTDIR%s"\n' "${folder:+\\${folder//\//\\}}"
    find "./$folder" -maxdepth 1 -type f | LC_ALL=C sort | while read -r file; do
      printf 'File "%s"\n' "$stage/${file#./}"
    done
  done >"$nsis/install_files.nsh"
  find . -type f | LC_ALL=C sort | sed 's|^\./||; s|/|\\|g' | while read -r file; do
    printf 'Delete "$INSTDIR\\%s"\n' "$file"
  done >"$nsis/uninstall_files.nsh"
  # Folders deepest first, each removed only if empty.
  find . -mindepth 1 -type d | LC_ALL=C sort -r | sed 's|^\./||; s|/|\\|g' | while read -r folder; do
    printf 'RMDir "$INSTDIR\\%s"\n' "$folder"
  done >>"$nsis/uninstall_files.nsh"
)
setup=$out/$name-setup.exe
size_kb=$(du -s --apparent-size --block-size=1024 "$stage" | cut -f1)
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DOUTFILE="$setup" -DFILES="$nsis" \
  -DICON="$build/packaging/windows/piano.ico" -DSIZE_KB="$size_kb" -DLICENCE="$tree/LICENSE" \
  "$here/installer.nsi" >"$out/makensis.log" 2>&1 || { cat "$out/makensis.log" >&2; exit 1; }
touch -d "@$SOURCE_DATE_EPOCH" "$setup"
echo "build.sh: $setup ($(stat -c %s "$setup") bytes) made in $(since "$started") s"
