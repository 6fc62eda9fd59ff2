#!/usr/bin/env bash
# Whole runs of gleamix on every core and on one core, each against the
# literal single-threaded rendering measured in the same run, on the cases of
# bench/cases.sh (sky, long, small, photo).  Every case also checks that 1,
# 2, 3 and all threads give the literal rendering's bytes, and reports the
# peak memory per pixel.
#
#   bench/whole_run.sh [CASE ...]      (all cases by default; builds into build-bench/)
#
# On a shared machine, ALL=4-11 ONE=12 puts the many-core runs on CPUs 4-11
# and the one-core runs (and the literal one) on CPU 12; REPEAT=7 takes the
# best of seven runs instead of three (LITERAL_REPEAT=2, the best of two
# literal runs instead of one: the cores of a shared machine slow down and
# speed up).  The files go where TMPDIR says: on a disk, every output is
# synced before its rename as it is for users; TMPDIR=/dev/shm keeps them
# (and the sync) in memory.  BESIDE=/dev/shm times every gleamix run a second
# time writing there, each run alternating with its twin, and gives those
# times beside the others with the first's over the second's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/cases.sh
. "$root/bench/cases.sh"
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix literal_run make_sky tile_picture >/dev/null
work=$(mktemp -d)
beside=""
[ -z "${BESIDE:-}" ] || beside=$(mktemp -d -p "$BESIDE")
trap 'rm -rf "$work" ${beside:+"$beside"}' EXIT
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(sky long small photo)

# Seconds (to the microsecond; time's own figure has only hundredths) and peak
# kilobytes of one run.  Its output (the last argument) is removed first, so
# that no run pays for freeing an earlier run's file and every one, the
# literal one too, writes a new file.
timed() {
  rm -f "${@: -1}"
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null
  echo "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/time")"
}
best_of() {
  local times=$1 best="" line
  shift
  for _ in $(seq "$times"); do
    line=$(timed "$@")
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
# best_of_both TIMES NAME COMMAND...: the best of TIMES runs of COMMAND
# writing $work/NAME, and of as many writing $beside/NAME, one after the
# other ("- -" for the second where there is no BESIDE).
best_of_both() {
  local times=$1 name=$2 best="" twin="" line
  shift 2
  for _ in $(seq "$times"); do
    line=$(timed "$@" "$work/$name")
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
    [ -n "$beside" ] || continue
    line=$(timed "$@" "$beside/$name")
    if [ -z "$twin" ] || awk -v a="${line% *}" -v b="${twin% *}" 'BEGIN { exit !(a < b) }'; then twin=$line; fi
  done
  echo "$best ${twin:--  -}"
}

all_cpus=${ALL:-0-$(($(nproc) - 1))}
one_cpu=${ONE:-0}
repeat=${REPEAT:-3}
literal_repeat=${LITERAL_REPEAT:-1}
cores=$(taskset -c "$all_cpus" nproc)
same_all=yes
if [ -n "$beside" ]; then
  printf "%-6s %10s %-16s %9s %9s %9s %9s %7s %9s %9s %9s %7s %12s %s\n" case pixels settings literal all-cores ratio \
    beside "/beside" one-core ratio beside "/beside" "peak B/px" identical
else
  printf "%-6s %10s %-16s %9s %9s %9s %9s %7s %12s %s\n" case pixels settings literal all-cores ratio one-core ratio \
    "peak B/px" identical
fi
for name in "${cases[@]}"; do
  bench_case "$name" "$work" "$build" || exit 2
  read -r width height < <("$build/gleamix" 0 "$picture" "$work/t.tga" | sed -n 's/.*: \[\([0-9]*\) x \([0-9]*\)\].*/\1 \2/p')
  pixels=$((width * height))
  # shellcheck disable=SC2086
  {
    read -r t_literal _ < <(best_of "$literal_repeat" taskset -c "$one_cpu" "$build/bench/literal_run" $settings "$picture" "$work/literal.tga")
    read -r t_all m_all b_all _ < <(best_of_both "$repeat" all.tga taskset -c "$all_cpus" "$build/gleamix" $settings "$picture")
    read -r t_one m_one b_one _ < <(best_of_both "$repeat" one.tga taskset -c "$one_cpu" "$build/gleamix" $settings "$picture")
    same=yes
    for cpus in 0 0-1 0-2 "$all_cpus"; do
      taskset -c "$cpus" "$build/gleamix" $settings "$picture" "$work/t.tga" >/dev/null
      cmp -s "$work/t.tga" "$work/literal.tga" || { same=no; echo "DIFFERENT OUTPUT on CPUs $cpus ($name)"; }
    done
  }
  for out in all one; do
    cmp -s "$work/$out.tga" "$work/literal.tga" || same=no
    [ -z "$beside" ] || cmp -s "$beside/$out.tga" "$work/literal.tga" || same=no
  done
  [ "$same" = yes ] || same_all=no
  awk -v n="$name" -v px="$pixels" -v s="$settings" -v tl="$t_literal" -v ta="$t_all" -v t1="$t_one" \
      -v ba="$b_all" -v b1="$b_one" -v ma="$m_all" -v m1="$m_one" -v same="$same" 'BEGIN {
    m = ma > m1 ? ma : m1
    printf "%-6s %10d %-16s %8.2fs %8.3fs %8.1fx", n, px, "\"" s "\"", tl, ta, tl / ta
    if (ba != "-") printf " %8.3fs %7.3f", ba, ta / ba
    printf " %8.3fs %6.1fx", t1, tl / t1
    if (b1 != "-") printf " %8.3fs %7.3f", b1, t1 / b1
    printf " %12.2f %s\n", m * 1024 / px, same
    if (m * 1024 > 5 * px + 32 * 1048576) printf "       peak memory %.0f MB is above 5 bytes a pixel + 32 MiB\n", m * 1024 / 1e6
  }'
done
echo "on $cores cores ($all_cpus), one core $one_cpu; peak B/px is the larger peak memory of the two runs, per pixel"
echo "files in $work ($(stat -f -c %T "$work"))${beside:+, beside in $beside ($(stat -f -c %T "$beside"))}; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$same_all" = yes ]
