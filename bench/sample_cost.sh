#!/usr/bin/env bash
# Time per sample drawn, whole runs of gleamix on every core and on one, for
# spike lengths from 20 to 10000 and thresholds up to 0.5: the cost of a run
# should grow with the samples it draws, whatever the length.
#   sky    a generated 14-megapixel night sky (4592 x 3056, 4000 stars)
#   strip  a strip of it, 4592 x 24: long spikes and many flares in a few rows
# Each case is a picture and a threshold; every length is run for each, and
# each figure is given against the same case's at Len_Scale 20.
#
#   bench/sample_cost.sh [PICTURE:THRESHOLD ...]     (sky:0.001 sky:0.01 strip:0.1 strip:0.5 by default)
#
# LENGTHS="20 1000" picks the lengths, ALL= and ONE= the CPUs of the
# many-core and the one-core runs (ONE=none skips them), REPEAT=3 the best
# of three.  Samples drawn are counted by bench/samples_drawn, to within one
# a spike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky samples_drawn >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(sky:0.001 sky:0.01 strip:0.1 strip:0.5)
lengths=${LENGTHS:-20 200 1000 2000 3000 10000}
all_cpus=${ALL:-0-$(($(nproc) - 1))}
one_cpu=${ONE:-0}
repeat=${REPEAT:-1}

seconds() {
  local best="" start t
  for _ in $(seq "$repeat"); do
    rm -f "$work/out.tga"
    start=$EPOCHREALTIME
    taskset -c "$1" "$build/gleamix" -q -t "$2" -l "$3" "$4" "$work/out.tga"
    t=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

printf "%-6s %9s %7s %14s %10s %9s %7s %10s %9s %7s\n" picture threshold length samples all-cores ns/sample x20 one-core ns/sample x20
for c in "${cases[@]}"; do
  name=${c%%:*} threshold=${c##*:}
  picture=$work/$name.tga
  if [ ! -f "$picture" ]; then
    case $name in
      sky) "$build/bench/make_sky" 4592 3056 4000 1 "$picture" ;;
      strip) "$build/bench/make_sky" 4592 24 60 3 "$picture" ;;
      *) echo "unknown picture $name" >&2; exit 2 ;;
    esac
  fi
  base_all="" base_one=""
  for length in $lengths; do
    read -r samples _ < <("$build/bench/samples_drawn" "$threshold" "$length" 0.5 6 15 "$picture")
    t_all=$(seconds "$all_cpus" "$threshold" "$length" "$picture")
    t_one=0
    [ "$one_cpu" = none ] || t_one=$(seconds "$one_cpu" "$threshold" "$length" "$picture")
    ns_all=$(awk -v t="$t_all" -v s="$samples" 'BEGIN { printf "%.2f", t / s * 1e9 }')
    ns_one=$(awk -v t="$t_one" -v s="$samples" 'BEGIN { printf "%.2f", t / s * 1e9 }')
    [ -n "$base_all" ] || { base_all=$ns_all; base_one=$ns_one; }
    awk -v n="$name" -v th="$threshold" -v l="$length" -v s="$samples" -v ta="$t_all" -v na="$ns_all" -v ba="$base_all" \
        -v to="$t_one" -v no="$ns_one" -v bo="$base_one" 'BEGIN {
      printf "%-6s %9s %7s %14.0f %9.3fs %9s %6.2fx %9.3fs %9s %6.2fx\n", n, th, l, s, ta, na, na / ba, to, no, (bo > 0 ? no / bo : 0)
    }'
  done
done
echo "on $(taskset -c "$all_cpus" nproc) cores ($all_cpus), one core $one_cpu; load average $(cut -d' ' -f1-3 /proc/loadavg)"
