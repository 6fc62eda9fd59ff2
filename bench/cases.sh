# shellcheck shell=bash
# The whole-run cases of bench/whole_run.sh and bench/interleaved_runs.sh,
# for the scripts that source this file:
#   sky    a generated 14-megapixel night sky (4592 x 3056, 4000 stars), Lum_Thr 0.01
#   long   the same sky, Lum_Thr 0.003 and Len_Scale 200
#   small  a generated 1-megapixel sky (1224 x 816, 300 stars), Lum_Thr 0.01
#   photo  the bundled deep-field photograph tiled to 4480 x 2790, Lum_Thr 0.01
#
# bench_case NAME WORK BUILD sets `picture`, made in WORK by BUILD's
# generators the first time a case asks for it, and `settings`, the
# positional settings of the case; it fails on a name of no case.
# shellcheck disable=SC2034  # picture and settings are the caller's
bench_case() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  case $1 in
    sky) picture=$2/sky.tga; settings="0.01" ;;
    long) picture=$2/sky.tga; settings="0.003 200" ;;
    small) picture=$2/small.tga; settings="0.01" ;;
    photo) picture=$2/photo.tga; settings="0.01" ;;
    *) echo "unknown case $1" >&2; return 2 ;;
  esac
  if [ ! -f "$picture" ]; then
    case $1 in
      sky | long) "$3/bench/make_sky" 4592 3056 4000 1 "$picture" ;;
      small) "$3/bench/make_sky" 1224 816 300 2 "$picture" ;;
      photo) "$3/bench/tile_picture" "$root/examples/deep_field.tga" 4480 2790 "$picture" ;;
    esac
  fi
}
