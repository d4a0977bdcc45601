#!/usr/bin/env bash
# The Windows zip and installer built a second time, from a copy of the
# tree in another folder, into another output folder (the libraries from
# the same cache): both byte for byte those of the first build.
# Usage: reproducible.sh [OUT]   (OUT: the first build's, build-windows in
# the tree by default)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
out=$(realpath "${1:-$tree/build-windows}")
version=$(sed -n 's/^project(piano VERSION \([0-9.]*\).*/\1/p' "$tree/CMakeLists.txt")
products=("piano-$version-windows-x64.zip" "piano-$version-windows-x64-setup.exe")
for product in "${products[@]}"; do
  [ -f "$out/$product" ] || { echo "reproducible.sh: no $out/$product: build it first (build.sh)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The tree as git has it (with files not yet added), or all of it but the
# build folders where it is no git work tree.
mkdir "$scratch/tree"
if git -C "$tree" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$tree" && git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done \
    | xargs -0 -r cp -P --parents -t "$scratch/tree")
else
  tar -C "$tree" -c --exclude='./build*' . | tar -x -C "$scratch/tree"
fi
"$scratch/tree/packaging/windows/build.sh" "$scratch/out" >"$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log" >&2; exit 1; }
status=0
for product in "${products[@]}"; do
  if cmp "$out/$product" "$scratch/out/$product"; then
    echo "reproducible.sh: $product the same, byte for byte"
  else
    echo "reproducible.sh: FAIL: $product differs between two builds" >&2
    status=1
  fi
done
exit $status
