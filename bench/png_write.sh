#!/usr/bin/env bash
# PNG writing on an 8000 x 6000 flared night sky: gleamix's writer on 1 thread
# and on every core against libpng's defaults, the sizes side by side; JPEG
# writing and PNG and JPEG reading beside them.
#
#   bench/png_write.sh            (builds into build-bench/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target gleamix make_sky png_write >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_sky" 8000 6000 6000 2 "$work/sky.tga"
# Flared, so that the picture has what gleamix's outputs have: spikes and glow.
"$build/gleamix" 0.01 30 0.5 "$work/sky.tga" "$work/flared.tga" >/dev/null
"$build/bench/png_write" "$work/flared.tga" 1 "$(nproc)"
