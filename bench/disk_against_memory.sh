#!/usr/bin/env bash
# The same whole runs of gleamix writing into a folder on a disk and into one
# in memory, round after round, each round both of them, so that a shared
# machine's slow and fast spells fall on both alike; the best of the rounds
# for each, and the disk's time over memory's.  Every output is synced before
# its name is relied on, which on a disk waits for its bytes to get there
# and in memory costs nothing: the ratio is what that wait adds to a run.
# The cases are those of bench/cases.sh.
#
#   DISK=DIR bench/disk_against_memory.sh [CASE ...]   (sky photo small by default)
#
# DISK is a folder on the disk to measure (by default $TMPDIR, or /var/tmp),
# MEMORY one in memory (/dev/shm); FORMATS="tga png tif" the outputs, ALL=
# and ONE= the CPUs of the many-core and the one-core runs (ONE=none skips
# them), REPEAT=9 the rounds.  REPLACE=1 has every run replace the output of
# the one before, as when a picture is made again, instead of writing a new
# file.  The machine's load is printed before and after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky tile_picture >/dev/null
disk=$(mktemp -d -p "${DISK:-${TMPDIR:-/var/tmp}}")
memory=$(mktemp -d -p "${MEMORY:-/dev/shm}")
trap 'rm -rf "$disk" "$memory"' EXIT
for dir in "$disk" "$memory"; do
  [ "$dir" = "$disk" ] && want=disk || want=memory
  kind=$(stat -f -c %T "$dir")
  if { [ "$want" = disk ] && [ "$kind" = tmpfs ]; } || { [ "$want" = memory ] && [ "$kind" != tmpfs ]; }; then
    echo "$dir is on $kind, not on a $want" >&2
    exit 2
  fi
done
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(sky photo small)
read -r -a formats <<<"${FORMATS:-tga png tif}"
all_cpus=${ALL:-0-$(($(nproc) - 1))}
one_cpu=${ONE:-0}
repeat=${REPEAT:-9}
cpu_sets=("$all_cpus")
[ "$one_cpu" = none ] || cpu_sets+=("$one_cpu")

# Seconds of one run writing OUT.
timed() {
  local out=$1
  shift
  [ "${REPLACE:-0}" = 1 ] || rm -f "$out"
  local start=$EPOCHREALTIME
  "$@" "$out" >/dev/null || { echo "failed: $* $out" >&2; return 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'
}
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

echo "disk: $disk ($(stat -f -c %T "$disk"), $(df --output=source "$disk" | tail -1)); memory: $memory"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-6s %5s %9s %9s %7s\n" case format cores disk memory ratio
for name in "${cases[@]}"; do
  bench_case "$name" "$memory" "$build" || exit 2
  for format in "${formats[@]}"; do
    for cpus in "${cpu_sets[@]}"; do
      best_disk="" best_memory=""
      # The first round's outputs are there to be replaced.
      for round in $(seq 0 "$repeat"); do
        # shellcheck disable=SC2086
        t=$(timed "$disk/out.$format" taskset -c "$cpus" "$build/gleamix" -q $settings "$picture")
        if [ "$round" -gt 0 ] && { [ -z "$best_disk" ] || better "$t" "$best_disk"; }; then best_disk=$t; fi
        # shellcheck disable=SC2086
        t=$(timed "$memory/out.$format" taskset -c "$cpus" "$build/gleamix" -q $settings "$picture")
        if [ "$round" -gt 0 ] && { [ -z "$best_memory" ] || better "$t" "$best_memory"; }; then best_memory=$t; fi
      done
      cmp -s "$disk/out.$format" "$memory/out.$format" || { echo "the disk's $format differs from memory's ($name)"; exit 1; }
      awk -v n="$name" -v f="$format" -v c="$(taskset -c "$cpus" nproc)" -v d="$best_disk" -v m="$best_memory" \
        'BEGIN { printf "%-6s %-6s %5d %8.3fs %8.3fs %7.3f\n", n, f, c, d, m, d / m }'
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
