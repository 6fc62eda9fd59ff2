#!/usr/bin/env bash
# Builds gleamix with BUILD_SHARED_LIBS=ON in a scratch directory and runs the
# install test on it: the SONAME, and every consumer against the shared library.
# The studio is left out and cpp-httplib hidden from pkg-config, which shows
# that the library and the command line build without it.
#
#   shared_library_test.sh SOURCE CXX
set -euo pipefail
source=$1 cxx=$2
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir "$build/pkgconfig"
for dir in $(pkg-config --variable pc_path pkg-config | tr : ' '); do
  for pc in "$dir"/*.pc; do
    if [ -e "$pc" ] && [ "$(basename "$pc")" != cpp-httplib.pc ]; then ln -sf "$pc" "$build/pkgconfig/"; fi
  done
done
# At -O1: what is tested here is the build and its consumers, and a run's bytes
# do not depend on the optimiser; on a two-core machine this is most of the test.
PKG_CONFIG_LIBDIR="$build/pkgconfig" cmake -S "$source" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DGLEAMIX_TESTS=OFF -DGLEAMIX_BENCH=OFF -DGLEAMIX_STUDIO=OFF >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"${GLEAMIX_TEST_JOBS:-4}" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
"$(dirname "$0")/install_test.sh" "$build" "$source" "$cxx"
