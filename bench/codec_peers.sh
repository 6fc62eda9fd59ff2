#!/usr/bin/env bash
# Reading and writing each format against vips, ImageMagick and Pillow on an
# 8000 x 6000 flared night sky, the best of several interleaved rounds.
#
#   bench/codec_peers.sh [FORMAT ...]   (png jpg tif ppm webp tga pfm fits; all by default)
#
# Reading is each tool's read of the same file, gleamix's own output, with
# nothing written: gleamix's library reading it as the command does
# (bench/codec_time), `vips avg IN`, `convert IN null:` and Pillow's open and
# load.  Writing is of a picture each tool holds already (gleamix and Pillow
# in memory, vips its .v file and ImageMagick its .mpc cache, both mapped)
# in the format with gleamix's settings: PNG at the default level, JPEG at
# quality 95 without chroma subsampling, TIFF deflated with the horizontal
# predictor, WebP at quality 95.  gleamix and Pillow are timed inside their
# process, without its start; vips and ImageMagick as commands, with theirs.
# gleamix syncs its output before it replaces the old file, as it always
# does; the others do not.  The last rows are whole conversions, a file
# read and written in its own format: `gleamix -n 0 IN OUT` (which also
# counts the threshold) against `vips copy IN OUT`, `convert IN OUT` and
# Pillow's open, load and save.
#
# It installs nothing: it needs vips (Debian's libvips-tools), ImageMagick's
# convert (imagemagick) and Pillow for python3 (python3-pil), and skips a
# peer that is missing, or a format a peer does not read or write, saying
# so.  REPEAT=5 takes the best of five rounds instead of three; TMPDIR picks
# where the files are (/dev/shm for memory, a directory on a disk for the
# disk); BUILD the build directory (build-bench/ by default); CONVERT,
# PYTHON and VIPS the peers' commands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
repeat=${REPEAT:-3}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky codec_time >/dev/null
gleamix=$build/gleamix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
formats=("$@")
[ ${#formats[@]} -gt 0 ] || formats=(png jpg tif ppm webp tga pfm fits)

vips=${VIPS:-vips}
convert=${CONVERT:-convert}
python=${PYTHON:-python3}
peers=(gleamix)
if command -v "$vips" >/dev/null; then peers+=(vips); else echo "vips missing: no vips figures" >&2; fi
if "$convert" -version 2>/dev/null | grep -q ImageMagick; then
  peers+=(magick)
else
  echo "ImageMagick's convert missing: no ImageMagick figures" >&2
fi
if ! "$python" -c 'import PIL' 2>/dev/null && [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  python=/usr/bin/python3
fi
if "$python" -c 'import PIL' 2>/dev/null; then peers+=(pillow); else echo "Pillow missing: no Pillow figures" >&2; fi

"$build/bench/make_sky" 8000 6000 6000 2 "$work/sky.tga"
# Flared, so that the picture has what gleamix's outputs have: spikes and glow.
"$gleamix" -q 0.01 30 0.5 "$work/sky.tga" "$work/in.tga"
rm "$work/sky.tga"
for f in "${formats[@]}"; do
  [ "$f" = tga ] || "$gleamix" -q -n 0 "$work/in.tga" "$work/in.$f"
done
"$vips" copy "$work/in.tga" "$work/in.v" 2>/dev/null || true
"$convert" "$work/in.tga" "$work/in.mpc" 2>/dev/null || true

# The seconds one command takes, its output gone first so that every run
# writes a new file; nothing when it fails.
seconds() {
  local out=$1 start
  shift
  rm -f "$out"
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 0
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

pillow() {
  "$python" - "$@" <<'PY' 2>/dev/null || true
import sys, time
from PIL import Image
op, path, fmt = sys.argv[1:4]
if op == "read":
    t = time.perf_counter()
    with Image.open(path) as im:
        im.load()
    print("%.3f" % (time.perf_counter() - t))
else:
    t = time.perf_counter()
    im = Image.open(path)
    im.load()
    if op == "write":
        im = im.convert("RGB")
        t = time.perf_counter()
    options = {
        "png": dict(compress_level=6),
        "jpg": dict(quality=95, subsampling=0),
        "tif": dict(compression="tiff_adobe_deflate"),
        "webp": dict(quality=95, method=4),
    }.get(fmt, {})
    kind = {"jpg": "JPEG", "tif": "TIFF", "ppm": "PPM", "png": "PNG", "webp": "WEBP", "tga": "TGA"}.get(fmt)
    if kind is None:
        sys.exit(1)
    im.save(path + ".out." + fmt, kind, **options)
    print("%.3f" % (time.perf_counter() - t))
PY
}

# The peers' options for gleamix's settings.
vips_options() {
  case $1 in
    png) echo "[compression=6]" ;;
    jpg) echo "[Q=95,subsample-mode=off]" ;;
    tif) echo "[compression=deflate,predictor=horizontal]" ;;
    webp) echo "[Q=95,effort=4]" ;;
  esac
}
magick_options() {
  case $1 in
    png) echo "-define png:compression-level=6" ;;
    jpg) echo "-quality 95 -sampling-factor 1x1" ;;
    tif) echo "-compress zip -define tiff:predictor=2" ;;
    webp) echo "-quality 95 -define webp:method=4" ;;
  esac
}

# One run of PEER doing OP (read or write) in FORMAT: seconds, or nothing
# where the peer does not do it.
run() {
  local peer=$1 op=$2 f=$3 in=$work/in.$3 out=$work/out.$3
  case $peer:$op in
    gleamix:read) "$build/bench/codec_time" read "$in" 2>/dev/null || true ;;
    gleamix:write) rm -f "$out"; "$build/bench/codec_time" write "$work/in.tga" "$out" 2>/dev/null || true ;;
    gleamix:convert) seconds "$out" "$gleamix" -q -n 0 "$in" "$out" ;;
    vips:read) seconds /dev/null "$vips" avg "$in" ;;
    vips:write)
      seconds "$out" "$vips" copy "$work/in.v" "$out$(vips_options "$f")" ;;
    vips:convert) seconds "$out" "$vips" copy "$in" "$out$(vips_options "$f")" ;;
    magick:read) seconds /dev/null "$convert" "$in" null: ;;
    magick:write) seconds "$out" "$convert" "$work/in.mpc" $(magick_options "$f") "$out" ;;
    magick:convert) seconds "$out" "$convert" "$in" $(magick_options "$f") "$out" ;;
    pillow:read) pillow read "$in" "$f" ;;
    pillow:write) pillow write "$work/in.tga" "$f" ;;
    pillow:convert) pillow convert "$in" "$f" ;;
  esac
}

declare -A best
for round in $(seq "$repeat"); do
  for f in "${formats[@]}"; do
    for op in read write convert; do
      for peer in "${peers[@]}"; do
        t=$(run "$peer" "$op" "$f")
        [ -n "$t" ] || continue
        key=$f:$op:$peer
        if [ -z "${best[$key]:-}" ] || awk -v a="$t" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then
          best[$key]=$t
        fi
      done
    done
  done
  echo "round $round of $repeat done" >&2
done

echo "8000 x 6000 flared night sky in $(df -P "$work" | awk 'NR == 2 { print $1 }'), best of $repeat rounds," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| format | | gleamix | vips | ImageMagick | Pillow | gleamix against the fastest peer |"
echo "|---|---|---|---|---|---|---|"
for f in "${formats[@]}"; do
  for op in read write convert; do
    line="| $f | $op |"
    fastest=""
    for peer in gleamix vips magick pillow; do
      t=${best[$f:$op:$peer]:-}
      if [ -n "$t" ]; then line+=" $t s |"; else line+=" — |"; fi
      if [ "$peer" != gleamix ] && [ -n "$t" ]; then
        if [ -z "$fastest" ] || awk -v a="$t" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then fastest=$t; fi
      fi
    done
    ours=${best[$f:$op:gleamix]:-}
    if [ -n "$ours" ] && [ -n "$fastest" ]; then
      line+=" $(awk -v a="$ours" -v b="$fastest" 'BEGIN { printf "%.2f", a / b }') |"
    else
      line+=" — |"
    fi
    echo "$line"
  done
done
