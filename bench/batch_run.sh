#!/usr/bin/env bash
# Many small pictures: one `gleamix -o DIR` over them against `xargs -P N`
# of single runs of the same pictures, N the CPUs the runs may use, format
# by format, interleaved round by round so that a shared machine's slow and
# fast spells fall on both alike; the best of the rounds is reported, and
# every output of the batch must be the single run's, byte for byte.
#
#   bench/batch_run.sh                 # 100 pictures of 2 MP, TGA, PNG and JPEG
#   COUNT=40 FORMATS="png" bench/batch_run.sh
#
# The pictures are generated skies of 1732 x 1155 (make_sky), each its own
# seed, written in $WORK (a new folder under $TMPDIR, which should be on the
# disk the outputs go to) and converted with `gleamix -n 0`.  SETTINGS
# ("-t 0.01" by default) are given to every run; REPEAT=5 rounds; CPUS=0-7
# runs both on those CPUs only.  The machine's load is printed before and
# after, since other work on it changes what the times mean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build-bench}")
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target gleamix make_sky >/dev/null
gleamix=$build/gleamix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=${COUNT:-100}
read -r -a formats <<<"${FORMATS:-tga png jpg}"
read -r -a settings <<<"${SETTINGS:--t 0.01}"
repeat=${REPEAT:-5}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
cpus=$("${pin[@]}" nproc)

mkdir -p "$work/tga"
seq 1 "$count" | xargs -P "$cpus" -I{} "$build/bench/make_sky" 1732 1155 600 {} "$work/tga/sky{}.tga"
for f in "${formats[@]}"; do
  [ "$f" = tga ] && continue
  mkdir -p "$work/$f"
  (cd "$work/tga" && printf '%s\0' *.tga | xargs -0 -P "$cpus" -n 1 sh -c \
    'exec "$0" -q -n 0 "$1" "../'"$f"'/${1%.tga}.'"$f"'"' "$gleamix")
done

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $count pictures of 1732 x 1155 on $cpus CPUs; ${settings[*]}"
printf "%-5s %9s %9s %7s\n" format batch xargs ratio
same=yes
for f in "${formats[@]}"; do
  best_batch="" best_xargs=""
  for _ in $(seq "$repeat"); do
    rm -rf "$work/batch" "$work/single" && mkdir "$work/single"
    start=$EPOCHREALTIME
    "${pin[@]}" "$gleamix" -q "${settings[@]}" -o "$work/batch" "$work/$f"/*."$f"
    t=$(seconds "$start" "$EPOCHREALTIME")
    if [ -z "$best_batch" ] || better "$t" "$best_batch"; then best_batch=$t; fi
    start=$EPOCHREALTIME
    printf '%s\0' "$work/$f"/*."$f" | SETTINGS="${settings[*]}" "${pin[@]}" xargs -0 -P "$cpus" -n 1 sh -c \
      'exec "$0" -q $SETTINGS "$1" "'"$work"'/single/${1##*/}"' "$gleamix"
    t=$(seconds "$start" "$EPOCHREALTIME")
    if [ -z "$best_xargs" ] || better "$t" "$best_xargs"; then best_xargs=$t; fi
    for out in "$work/single"/*; do
      cmp -s "$out" "$work/batch/${out##*/}" || { same=no; echo "$f: ${out##*/} differs"; }
    done
  done
  printf "%-5s %8ss %8ss %7.3f\n" "$f" "$best_batch" "$best_xargs" \
    "$(awk -v a="$best_batch" -v b="$best_xargs" 'BEGIN { print a / b }')"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); best of $repeat interleaved rounds in $work"
[ "$same" = yes ]
