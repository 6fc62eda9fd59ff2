#!/usr/bin/env bash
# Whole runs on a generated 14-megapixel night sky (4592 x 3056, 4000 stars)
# with Lum_Thr 0.01: gleamix on every core and on one core, each against the
# literal single-threaded rendering, in one run on this machine.  Also checks
# that 1, 2, 3 and all threads give the same bytes as the literal rendering,
# and reports the peak memory per pixel.
#
#   bench/whole_run.sh            (builds into build-bench/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target gleamix literal_run make_sky >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

width=4592 height=3056
"$build/bench/make_sky" $width $height 4000 1 "$work/sky.tga"
pixels=$((width * height))

# Seconds and peak kilobytes of one run.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}
best_of_3() {
  local best="" line
  for _ in 1 2 3; do
    line=$(timed "$@")
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

cores=$(nproc)
read -r t_literal m_literal < <(timed "$build/bench/literal_run" 0.01 "$work/sky.tga" "$work/literal.tga")
read -r t_all m_all < <(best_of_3 "$build/gleamix" 0.01 "$work/sky.tga" "$work/all.tga")
read -r t_one m_one < <(best_of_3 taskset -c 0 "$build/gleamix" 0.01 "$work/sky.tga" "$work/one.tga")

same=yes
for cpus in 0 0-1 0-2 "0-$((cores - 1))"; do
  taskset -c "$cpus" "$build/gleamix" 0.01 "$work/sky.tga" "$work/t.tga" >/dev/null
  cmp -s "$work/t.tga" "$work/literal.tga" || { same=no; echo "DIFFERENT OUTPUT on CPUs $cpus"; }
done
cmp -s "$work/all.tga" "$work/literal.tga" || same=no
cmp -s "$work/one.tga" "$work/literal.tga" || same=no

level=$("$build/gleamix" 0.01 "$work/sky.tga" "$work/t.tga" | sed -n 's/.*level = \(.*\)/\1/p')
awk -v tl="$t_literal" -v ta="$t_all" -v t1="$t_one" -v ma="$m_all" -v m1="$m_one" -v px="$pixels" \
    -v cores="$cores" -v same="$same" -v level="$level" 'BEGIN {
  printf "picture: %d pixels, Lum_Thr 0.01 (level %s), %d cores\n", px, level, cores
  printf "literal single-threaded: %.2f s\n", tl
  printf "gleamix, all %d cores:    %.2f s  (%.1f times faster)\n", cores, ta, tl / ta
  printf "gleamix, one core:       %.2f s  (%.1f times faster)\n", t1, tl / t1
  limit = 10 * px + 64 * 1048576
  printf "peak memory: %.0f MB on all cores, %.0f MB on one (%.1f and %.1f bytes per pixel; limit 10 per pixel + 64 MiB = %.0f MB)\n", \
         ma * 1024 / 1e6, m1 * 1024 / 1e6, ma * 1024 / px, m1 * 1024 / px, limit / 1e6
  printf "output identical to the literal rendering for 1, 2, 3 and all threads: %s\n", same
}'
[ "$same" = yes ]
