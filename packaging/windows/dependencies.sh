#!/usr/bin/env bash
# Builds the libraries the Windows piano links statically into PREFIX, from
# Debian's own source packages as `apt-get source` unpacked them in SOURCES
# (allegro5-*, libogg-*, libvorbis-*, freetype-*), each with its own CMake
# and our toolchain file, and keeps their licences in PREFIX/licences for
# the zip. Usage: dependencies.sh SOURCES PREFIX
#   libogg, libvorbis (and vorbisfile)  Allegro's Ogg Vorbis decoder
#   FreeType                            Allegro's TrueType addon
#   Allegro 5.2                         the core, audio (DirectSound),
#                                       acodec (Vorbis), font, ttf, and the
#                                       image addon the font addon needs
# Static libraries only: the piano is one exe with nothing beside it but
# its notes and its font (and the libraries' Windows .def files, which a
# shared build needs, stay out of it).
set -euo pipefail

for tool in cmake python3 indent; do
  command -v "$tool" >/dev/null || {
    echo "dependencies.sh: $tool missing (apt-get install cmake python3 indent)" >&2
    exit 1
  }
done
usage="usage: dependencies.sh SOURCES PREFIX"
sources=${1:?$usage}
prefix=${2:?$usage}
toolchain=$(cd "$(dirname "$0")" && pwd)/toolchain.cmake
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

source_of() { # the one folder apt-get source unpacked for a source package
  local found=("$sources/$1"-[0-9]*/)
  [ ${#found[@]} -eq 1 ] && [ -d "${found[0]}" ] || {
    echo "dependencies.sh: expected one $1 source folder in $sources" >&2
    exit 1
  }
  echo "${found[0]%/}"
}

build() { # source package, then its CMake options
  local source build=$scratch/$1 started=$SECONDS
  source=$(source_of "$1")
  echo "dependencies.sh: building $(basename "$source")"
  cmake -S "$source" -B "$build" -G "Unix Makefiles" --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPIANO_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "${@:2}" >"$build.log" 2>&1 \
    || { cat "$build.log" >&2; exit 1; }
  cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 \
    && cmake --install "$build" >>"$build.log" 2>&1 \
    || { tail -n 50 "$build.log" >&2; exit 1; }
  echo "dependencies.sh: $(basename "$source") built in $((SECONDS - started)) s"
}

build libogg -DINSTALL_DOCS=OFF
build libvorbis
# No zlib, bzip2, PNG, HarfBuzz or Brotli: TrueType outlines need none of
# them (FreeType's own inflate still reads gzip-packed fonts).
build freetype -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
  -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
# Allegro's generated sources made anew, as Debian's build makes them
# (debian/rules): Debian 13's source package leaves them out.
allegro=$(source_of allegro5)
(cd "$allegro" && misc/regenerate.sh) >"$scratch/regenerate.log" 2>&1 \
  || { cat "$scratch/regenerate.log" >&2; exit 1; }
# Everything off but what the piano uses. The image addon stays, without
# any loader: the font addon needs it linked. Release logging off: it would
# write allegro.log into the user's folder.
build allegro5 -DSHARED=OFF -DPREFER_STATIC_DEPS=ON \
  -DWANT_DOCS=OFF -DWANT_EXAMPLES=OFF -DWANT_DEMO=OFF -DWANT_TESTS=OFF \
  -DWANT_RELEASE_LOGGING=OFF \
  -DWANT_AUDIO=ON -DWANT_ACODEC=ON -DWANT_VORBIS=ON -DWANT_FONT=ON -DWANT_TTF=ON \
  -DWANT_IMAGE=ON -DWANT_NATIVE_IMAGE_LOADER=OFF -DWANT_IMAGE_JPG=OFF -DWANT_IMAGE_PNG=OFF \
  -DWANT_IMAGE_FREEIMAGE=OFF -DWANT_IMAGE_WEBP=OFF \
  -DWANT_COLOR=OFF -DWANT_MEMFILE=OFF -DWANT_PHYSFS=OFF -DWANT_PRIMITIVES=OFF \
  -DWANT_NATIVE_DIALOG=OFF -DWANT_VIDEO=OFF \
  -DWANT_FLAC=OFF -DWANT_TREMOR=OFF -DWANT_OPUS=OFF -DWANT_MODAUDIO=OFF -DWANT_MP3=OFF \
  -DWANT_OPENAL=OFF -DWANT_DSOUND=ON

# Their licences, kept beside them (the sources go): a cache keyed on this
# script holds them as this script makes them.
mkdir -p "$prefix/licences"
cp "$allegro/LICENSE.txt" "$prefix/licences/allegro.txt"
for library in libogg libvorbis; do
  source=$(source_of "$library")
  cp "$source/COPYING" "$prefix/licences/$library.txt"
done
source=$(source_of freetype)
cp "$source/docs/FTL.TXT" "$prefix/licences/freetype.txt"
