#!/usr/bin/env bash
# The run's arithmetic at 8 bits, 16 bits and floats (bench/depth_run: the
# threshold's count and the flare pass over the picture, its reading and
# writing left out), on every core and on one core, on the cases of
# bench/cases.sh (sky, long, small, photo), each 16-bit and float time as a
# ratio of the 8-bit one.  The peak is the picture's own planes (3, 6 or 12
# bytes a pixel) and what the work took beyond them, per pixel; every thread
# count must draw the same samples.
#
#   bench/depth_runs.sh [CASE ...]      (sky and photo by default; builds into build-bench/)
#
# ALL=4-11 ONE=12 choose the CPUs, REPEAT=7 the best of seven runs instead of
# five, as in whole_run.sh.  The rounds interleave the depths, so that a
# shared machine's slow and fast spells fall on all of them alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target depth_run make_sky tile_picture >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(sky photo)
all_cpus=${ALL:-0-$(($(nproc) - 1))}
one_cpu=${ONE:-0}
repeat=${REPEAT:-5}
cores=$(taskset -c "$all_cpus" nproc)
depths=(8 16 float)

# "seconds peak hash" of the best of the rounds, per depth and CPU set.
declare -A best peak hashes
same_all=yes
printf "%-6s %-6s %10s %9s %7s %9s %7s %10s %s\n" case depth pixels all-cores ratio one-core ratio "peak B/px" same
for name in "${cases[@]}"; do
  bench_case "$name" "$work" "$build" || exit 2
  read -r -a words <<<"$settings"
  for _ in $(seq "$repeat"); do
    for d in "${depths[@]}"; do
      for cpus in all one; do
        set=$([ "$cpus" = all ] && echo "$all_cpus" || echo "$one_cpu")
        n=$([ "$cpus" = all ] && echo "$cores" || echo 1)
        read -r t p h < <(taskset -c "$set" "$build/bench/depth_run" "$d" "$n" "$picture" "${words[@]}")
        key=$d/$cpus
        if [ -z "${best[$key]:-}" ] || awk -v a="$t" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then best[$key]=$t; fi
        peak[$key]=$(( ${peak[$key]:-0} > p ? ${peak[$key]:-0} : p ))
        hashes[$d]="${hashes[$d]:-} $h"
      done
    done
  done
  for d in "${depths[@]}"; do
    read -r _ _ h < <(taskset -c 0-2 "$build/bench/depth_run" "$d" 3 "$picture" "${words[@]}")
    hashes[$d]="${hashes[$d]} $h"
  done
  # A TGA file's width and height lie at bytes 12 to 15.
  pixels=$(od -An -tu2 -j12 -N4 "$picture" | awk '{ print $1 * $2 }')
  for d in "${depths[@]}"; do
    same=$(tr ' ' '\n' <<<"${hashes[$d]}" | sed '/^$/d' | sort -u | wc -l)
    [ "$same" = 1 ] && same=yes || { same=no; same_all=no; }
    bytes=$([ "$d" = 8 ] && echo 3 || ([ "$d" = 16 ] && echo 6 || echo 12))
    m=${peak[$d/all]}; [ "${peak[$d/one]}" -gt "$m" ] && m=${peak[$d/one]}
    awk -v n="$name" -v d="$d" -v px="$pixels" -v ta="${best[$d/all]}" -v t1="${best[$d/one]}" \
        -v a8="${best[8/all]}" -v o8="${best[8/one]}" -v m="$m" -v b="$bytes" -v same="$same" 'BEGIN {
      printf "%-6s %-6s %10d %8.3fs %6.2fx %8.3fs %6.2fx %10.2f %s\n", n, d, px, ta, ta / a8, t1, t1 / o8, b + m / px, same
    }'
  done
  best=() peak=() hashes=()
done
echo "on $cores cores ($all_cpus), one core $one_cpu; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$same_all" = yes ]
