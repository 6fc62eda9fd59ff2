#!/usr/bin/env bash
# The studio's speed (bench/studio_bench.py): a crowd of requests at once on
# the 14-megapixel sky of bench/cases.sh, and slider changes in headless
# Chromium on the deep-field photograph tiled to 12.5 megapixels.
#
#   bench/studio.sh [load] [latency]      (both by default; builds into build-bench/)
#
# LOAD_CPUS=0-14 and LATENCY_CPUS=0-3 give the CPUs of each (the latency's
# browser runs on the same ones: a machine of four cores); MEMORY=2G gives
# the crowd's studio a --memory; COUNT=20 the requests in a crowd, CHANGES=20
# the slider changes; THRESHOLD the photograph's threshold (the page's
# default, 0.001, unless given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix-studio make_sky tile_picture >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(load latency)
all_cpus=0-$(($(nproc) - 1))

for part in "${parts[@]}"; do
  case $part in
    load)
      bench_case sky "$work" "$build"
      echo "load, on CPUs ${LOAD_CPUS:-$all_cpus}:"
      /usr/bin/python3 "$root/bench/studio_bench.py" load --studio "$build/gleamix-studio" --picture "$picture" \
        --cpus "${LOAD_CPUS:-$all_cpus}" --count "${COUNT:-20}" ${MEMORY:+--memory "$MEMORY"} ;;
    latency)
      bench_case photo "$work" "$build"
      echo "latency, studio and browser on CPUs ${LATENCY_CPUS:-0-3}:"
      /usr/bin/python3 "$root/bench/studio_bench.py" latency --studio "$build/gleamix-studio" --picture "$picture" \
        --cpus "${LATENCY_CPUS:-0-3}" --changes "${CHANGES:-20}" ${THRESHOLD:+--threshold "$THRESHOLD"} ;;
    *) echo "unknown part $part: load or latency" >&2; exit 2 ;;
  esac
done
