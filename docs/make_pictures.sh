#!/usr/bin/env bash
# Makes the README's pictures in docs/ from the bundled sample, with gleamix
# itself.  Rerun it after a change to the rendering.
#
#   docs/make_pictures.sh          (builds into build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target gleamix picture_tool >/dev/null
g=$build/gleamix
tool=$build/picture_tool
sample=$root/examples/deep_field.tga
docs=$root/docs
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Before and after, at half size.
"$g" 0 1 0 0 "$sample" "$tmp/before.tga" >/dev/null
"$g" "$sample" "$tmp/after.tga" >/dev/null
"$tool" half "$tmp/before.tga" "$docs/before.png"
"$tool" half "$tmp/after.tga" "$docs/after.png"

# One setting changed at a time, on a 200 x 170 crop at full size.
crop() { "$tool" crop "$1" "$2" 0 70 200 170; }
grid() {
  local name=$1
  shift
  local parts=()
  for settings in "$@"; do
    local out="$tmp/$name-${#parts[@]}"
    # shellcheck disable=SC2086
    "$g" $settings "$sample" "$out.tga" >/dev/null
    crop "$out.tga" "$out.png"
    parts+=("$out.png")
  done
  "$tool" row "$docs/$name.png" "${parts[@]}"
}
grid spikes "0.001 20 0.5 4 15" "0.001 20 0.5 6 15" "0.001 20 0.5 8 0"
grid length "0.001 10 0.5" "0.001 20 0.5" "0.001 40 0.5"
grid threshold "0.0003" "0.001" "0.005"
ls -l "$docs"/*.png
