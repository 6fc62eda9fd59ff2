#!/usr/bin/env bash
# Makes the README's pictures in docs/ from the bundled sample, with gleamix
# itself, the linear stack's from examples/linear_stack.py, and the studio's
# from its browser test.  Rerun it after a change to
# the rendering or to the studio's page.
#
#   docs/make_pictures.sh          (builds into build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target gleamix picture_tool gleamix-studio gleamix_python >/dev/null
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

# A generated linear stack, flared as the README's example does, without and
# with --relative, each stretched the same way for the screen and at half
# size: the stack itself, left, is nearly black as it is.
python=$(sed -n 's/^Python_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
PYTHONPATH=$build/python "${python:-python3}" "$root/examples/linear_stack.py" "$tmp/stack.tif"
"$g" -t 0.002 -l 30 -i 2 "$tmp/stack.tif" "$tmp/plain.tif" >/dev/null
"$g" --relative -t 0.002 -l 30 -i 2 "$tmp/stack.tif" "$tmp/relative.tif" >/dev/null
for part in stack plain relative; do
  "$tool" stretch "$tmp/$part.tif" "$tmp/$part-shown.png" 18
  "$tool" half "$tmp/$part-shown.png" "$tmp/$part-half.png"
done
"$tool" row "$docs/linear_stack.png" "$tmp/stack-half.png" "$tmp/plain-half.png" "$tmp/relative-half.png"

# Pixel mode against star mode at the same settings, and star mode under a
# mask that fades from black on the left to white on the right, at half size.
"$g" -t 0.02 -l 30 "$sample" "$tmp/pixels.tga" >/dev/null
"$g" --stars -t 0.02 -l 30 "$sample" "$tmp/stars.tga" >/dev/null
"$tool" ramp "$sample" "$tmp/ramp.tga"
"$g" --stars -t 0.02 -l 30 --mask "$tmp/ramp.tga" "$sample" "$tmp/masked.tga" >/dev/null
"$tool" half "$tmp/pixels.tga" "$docs/pixels.png"
"$tool" half "$tmp/stars.tga" "$docs/stars.png"
"$tool" half "$tmp/masked.tga" "$docs/masked.png"

# The studio's page as its browser test leaves it, as a JPEG: a screenshot of a
# photograph takes a quarter of its PNG's bytes so, and no flares are added.
shot=$build/studio/tests/browser/studio.png
rm -f "$shot"
ctest --test-dir "$build" -R '^StudioBrowser$' >/dev/null || true
[ -f "$shot" ] || { echo "no screenshot: the browser test needs chromium (scripts/setup)" >&2; exit 1; }
"$g" -q -n 0 --quality 80 "$shot" "$docs/studio.jpg"
ls -l "$docs"/*.png "$docs"/*.jpg
