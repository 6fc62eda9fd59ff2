#!/usr/bin/env bash
# Installs into a temporary prefix, runs the installed gleamix on the sample,
# and builds the library example against the installed headers and library.
set -euo pipefail
build=$1 source=$2 cxx=$3 sanitize=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/gleamix" "$source/examples/deep_field.tga" "$prefix/out.png" >/dev/null
test -s "$prefix/out.png"
test -f "$prefix/share/man/man1/gleamix.1"
for h in image/image.h gleamix/error.h gleamix/settings.h gleamix/picture.h base/threads.h colour/colour.h analysis/analysis.h flare/flare.h; do
  test -f "$prefix/include/gleamix/$h"
done
libdir=$(dirname "$(find "$prefix" -name libgleamix.a | head -1)")
flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")
"$cxx" -std=c++20 "${flags[@]}" -I"$prefix/include/gleamix" "$source/examples/use_library.cpp" -L"$libdir" -lgleamix -lpng -ljpeg -lz -ltiff -lwebpmux -lwebpdemux -lwebp \
  -pthread -o "$prefix/use_library"
"$prefix/use_library" "$source/examples/deep_field.tga" "$prefix/lib.tga"
test "$(stat -c %s "$prefix/lib.tga")" -eq $((18 + 3 * 640 * 558))
