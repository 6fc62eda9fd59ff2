#!/usr/bin/env bash
# Star mode against pixel mode at the same settings, whole runs on every
# core, on the cases of bench/cases.sh (sky and photo by default): the best
# of REPEAT (5) runs of each, taken in turn so that a shared machine's slow
# spells fall on both alike, and the ratio star / pixel.  Each case also
# checks that star mode gives the same bytes on 1 and on every thread, and
# says how many stars it found and flared.
#
#   bench/star_run.sh [CASE ...]      (builds into build-bench/)
#
# ALL=4-11 puts the runs on CPUs 4-11; TMPDIR=/dev/shm keeps the files in memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky tile_picture >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(sky photo)
all_cpus=${ALL:-0-$(($(nproc) - 1))}
repeat=${REPEAT:-5}

seconds() {
  rm -f "${@: -1}"
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'
}
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

printf "%-6s %10s %-10s %9s %9s %7s %s\n" case pixels settings pixels/s stars/s ratio "stars found, flared; identical"
for name in "${cases[@]}"; do
  bench_case "$name" "$work" "$build" || exit 2
  g=(taskset -c "$all_cpus" "$build/gleamix")
  pixel_best="" star_best=""
  for _ in $(seq "$repeat"); do
    # shellcheck disable=SC2086
    pixel_best=$(lesser "$(seconds "${g[@]}" -q $settings "$picture" "$work/pixels.tga")" "$pixel_best")
    # shellcheck disable=SC2086
    star_best=$(lesser "$(seconds "${g[@]}" -q --stars $settings "$picture" "$work/stars.tga")" "$star_best")
  done
  # shellcheck disable=SC2086
  line=$("${g[@]}" --stars $settings "$picture" "$work/stars.tga" | sed -n 's/ stars found, \([0-9]*\) given flares\./ \1/p')
  # shellcheck disable=SC2086
  taskset -c "${all_cpus%%[-,]*}" "$build/gleamix" -q --stars $settings "$picture" "$work/one.tga"
  same=$(cmp -s "$work/stars.tga" "$work/one.tga" && echo yes || echo NO)
  read -r width height < <("$build/gleamix" 0 "$picture" "$work/t.tga" | sed -n 's/.*: \[\([0-9]*\) x \([0-9]*\)\].*/\1 \2/p')
  printf "%-6s %10d %-10s %9s %9s %7s %s\n" "$name" $((width * height)) "$settings" "$pixel_best" "$star_best" \
    "$(awk -v a="$star_best" -v b="$pixel_best" 'BEGIN { printf "%.3f", a / b }')" "${line/ /, }; $same"
done
