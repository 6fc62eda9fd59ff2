#!/usr/bin/env bash
# Whole runs of two or more builds of gleamix, interleaved: each round runs
# every build once on every core and once on one core, case by case, so that
# a shared machine's slow and fast spells fall on all of them alike; the
# best of the rounds is reported, with each build's time as a ratio of the
# first's.  Both the time a run took ("wall") and the processor time it was
# given ("cpu", user and system): on a shared machine a one-core run's wall
# time also holds the time others had its core.  The cases are those of
# bench/cases.sh (sky, long, small, photo), and every build must write
# the first's bytes.
#
#   bench/interleaved_runs.sh GLEAMIX GLEAMIX... (CASES="photo sky long" by default)
#
# ALL=4-11 ONE=12 choose the CPUs as in whole_run.sh; REPEAT=7 takes the best
# of seven rounds instead of five.  The machine's load is printed before and
# after, since other work on it changes what the times mean.  The processor
# times come from perf (Debian's linux-perf).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
[ $# -ge 2 ] || { echo "usage: $0 GLEAMIX GLEAMIX..." >&2; exit 2; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target make_sky tile_picture >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
builds=("$@")
read -r -a cases <<<"${CASES:-photo sky long}"
all_cpus=${ALL:-0-$(($(nproc) - 1))}
one_cpu=${ONE:-0}
repeat=${REPEAT:-5}

# The wall and processor seconds of one run; the processor's are perf's
# task-clock, the time the scheduler gave the run's threads.  Its output (the
# last argument) is removed first, so that every run writes a new file.
timed() {
  rm -f "${@: -1}"
  local start=$EPOCHREALTIME
  perf stat -x, -e task-clock -o "$work/stat" -- "$@" >/dev/null
  local wall
  wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  echo "$wall $(awk -F, '/task-clock/ { printf "%.4f", $1 / 1000 }' "$work/stat")"
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-5s %-4s" case cores time
for b in "${!builds[@]}"; do printf " %9s" "build $b"; done
for b in "${!builds[@]}"; do [ "$b" -eq 0 ] || printf " %8s" "$b/0"; done
echo
same_all=yes
for name in "${cases[@]}"; do
  bench_case "$name" "$work" "$build" || exit 2
  declare -A best=()
  for _ in $(seq "$repeat"); do
    for cpus in "$all_cpus" "$one_cpu"; do
      for b in "${!builds[@]}"; do
        # shellcheck disable=SC2086
        read -r wall cpu < <(timed taskset -c "$cpus" "${builds[$b]}" -q $settings "$picture" "$work/out$b.tga")
        key="$cpus wall $b"
        if [ -z "${best[$key]:-}" ] || better "$wall" "${best[$key]}"; then best[$key]=$wall; fi
        key="$cpus cpu $b"
        if [ -z "${best[$key]:-}" ] || better "$cpu" "${best[$key]}"; then best[$key]=$cpu; fi
        [ "$b" -eq 0 ] || cmp -s "$work/out0.tga" "$work/out$b.tga" ||
          { same_all=no; echo "build $b writes other bytes than build 0 ($name, CPUs $cpus)"; }
      done
    done
  done
  for cpus in "$all_cpus" "$one_cpu"; do
    for measure in wall cpu; do
      printf "%-6s %-5s %-4s" "$name" "$(taskset -c "$cpus" nproc)" "$measure"
      for b in "${!builds[@]}"; do printf " %8.3fs" "${best[$cpus $measure $b]}"; done
      for b in "${!builds[@]}"; do
        [ "$b" -eq 0 ] || awk -v a="${best[$cpus $measure $b]}" -v z="${best[$cpus $measure 0]}" 'BEGIN { printf " %8.4f", a / z }'
      done
      echo
    done
  done
  unset best
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); best of $repeat interleaved rounds; all cores $all_cpus, one core $one_cpu"
for b in "${!builds[@]}"; do echo "build $b: ${builds[$b]}"; done
[ "$same_all" = yes ]
