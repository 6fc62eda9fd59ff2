#!/usr/bin/env bash
# Whole runs of gleamix (reading and writing included) on the same picture at
# 8 bits, 16 bits and floats, on every core: a generated 14-megapixel night
# sky (bench/cases.sh's sky), made deep by bench/deep_picture (its samples
# raised with noise in the low bits), in TIFF and PNG (PNG holds no floats).
# Each deep time is a ratio of the 8-bit run of the same format, each peak
# (maximum resident size) a figure per pixel, checked against the goals:
# 16 bits at most 1.6 times and 10 bytes a pixel + 32 MiB, floats at most
# 2.5 times and 16 bytes a pixel + 32 MiB.  Every output must be the same
# on 3 cores as on all.
#
#   bench/deep_whole_runs.sh [CASE]     (sky by default; builds into build-bench/)
#
# ALL=4-11 chooses the CPUs, REPEAT=7 the best of seven runs instead of five;
# TMPDIR=/dev/shm keeps the files (and the output's sync) in memory.  The
# rounds interleave the depths, so that a shared machine's slow and fast
# spells fall on all of them alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky tile_picture deep_picture >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=${1:-sky}
all_cpus=${ALL:-0-$(($(nproc) - 1))}
repeat=${REPEAT:-5}
cores=$(taskset -c "$all_cpus" nproc)
bench_case "$name" "$work" "$build" || exit 2
read -r -a words <<<"$settings"
runs=(tif/8 tif/16 tif/float png/8 png/16)
for run in "${runs[@]}"; do
  "$build/bench/deep_picture" "$picture" "${run#*/}" "$work/in-${run#*/}.${run%/*}"
done
read -r width height < <("$build/gleamix" -n 0 "$picture" "$work/t.tga" | sed -n 's/.*: \[\([0-9]*\) x \([0-9]*\)\].*/\1 \2/p')
pixels=$((width * height))

# Seconds and peak kilobytes of one run; its output is removed first, so
# that every run writes a new file.
timed() {
  rm -f "${@: -1}"
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null
  echo "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/time")"
}
declare -A best peak
for _ in $(seq "$repeat"); do
  for run in "${runs[@]}"; do
    ext=${run%/*} depth=${run#*/}
    read -r t m < <(timed taskset -c "$all_cpus" "$build/gleamix" "${words[@]}" "$work/in-$depth.$ext" "$work/out-$depth.$ext")
    if [ -z "${best[$run]:-}" ] || awk -v a="$t" -v b="${best[$run]}" 'BEGIN { exit !(a < b) }'; then best[$run]=$t; fi
    peak[$run]=$(( ${peak[$run]:-0} > m ? ${peak[$run]:-0} : m ))
  done
done
met=yes
printf "%-5s %-6s %10s %10s %7s %8s %10s %s\n" format depth pixels all-cores ratio goal "peak B/px" same
for run in "${runs[@]}"; do
  ext=${run%/*} depth=${run#*/}
  taskset -c 0-2 "$build/gleamix" "${words[@]}" "$work/in-$depth.$ext" "$work/three.$ext" >/dev/null
  cmp -s "$work/three.$ext" "$work/out-$depth.$ext" && same=yes || { same=no; met=no; }
  case $depth in 8) goal=1; bytes=0 ;; 16) goal=1.6; bytes=10 ;; float) goal=2.5; bytes=16 ;; esac
  line=$(awk -v e="$ext" -v d="$depth" -v px="$pixels" -v t="${best[$run]}" -v t8="${best[$ext/8]}" -v m="${peak[$run]}" \
             -v goal="$goal" -v bytes="$bytes" -v same="$same" 'BEGIN {
    r = t / t8; b = m * 1024 / px
    ok = d == "8" || (r <= goal && m * 1024 <= bytes * px + 32 * 1048576)
    printf "%-5s %-6s %10d %9.3fs %6.2fx %7s%s %10.2f %s\n", e, d, px, t, r, d == "8" ? "" : "<=" goal "x", ok ? " " : "!", b, same
    exit !ok
  }') && echo "$line" || { echo "$line"; met=no; }
done
echo "on $cores cores ($all_cpus), best of $repeat; a ! marks a goal missed (time, or peak beyond the bytes a pixel + 32 MiB)"
[ "$met" = yes ]
