#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it the ways a user would:
# the command, a consumer found by CMake's find_package, the same consumer built
# with pkg-config, and the Python module.  Every picture they make is compared
# with the installed command's, byte for byte.  (The README's own examples are
# built and run by tests/package/test_readme.py.)
#
#   install_test.sh BUILD SOURCE CXX [SANITIZERS]
set -euo pipefail
build=$1 source=$2 cxx=$3 sanitize=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

# Installed in one place and used from another: nothing may depend on the prefix
# given at install time.
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$prefix"
test -f "$prefix/share/man/man1/gleamix.1" || fail "no manual"
test -f "$prefix/share/bash-completion/completions/gleamix" || fail "no bash completion"
test -f "$prefix/share/zsh/site-functions/_gleamix" || fail "no zsh completion"
[ "$("$prefix/bin/gleamix" --version)" = "$("$build/gleamix" --version)" ] || fail "the installed gleamix gives another version"

# Only the public headers, each complete on its own.
expected=$(cd "$source/include" && find . -type f -name '*.h' | sed 's|^\./||' | sort | xargs)
case " $expected " in *" gleamix/gleamix.h "*) ;; *) fail "no gleamix/gleamix.h among '$expected'" ;; esac
found=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort | xargs)
[ "$found" = "$expected" ] || fail "installed headers are '$found', not '$expected'"
for h in $expected; do
  echo "#include <$h>" | "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - \
    || fail "$h does not compile on its own"
done

libdir=$(dirname "$(find "$prefix" -name 'libgleamix.*' | head -1)")
shared=no
if [ -e "$libdir/libgleamix.so" ]; then
  shared=yes
  soname=$(readelf -d "$libdir/libgleamix.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "libgleamix.so.0.1" ] || fail "SONAME is '$soname'"
  test -e "$libdir/$soname" || fail "no $soname beside libgleamix.so"
  # Read whole before grep -q looks: its early exit would end the writer by
  # SIGPIPE, which pipefail takes for a failure.
  dynamic=$(readelf -d "$prefix/bin/gleamix")
  grep -q 'R.*PATH.*\$ORIGIN' <<<"$dynamic" || fail "installed gleamix does not find its library"
  export LD_LIBRARY_PATH=$libdir  # for the pkg-config builds, which carry no run path
fi

flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")
sample=$source/examples/deep_field.tga
cd "$work"

# The installed command, the reference for everything below, in a format of
# each library the consumers link.
formats="png jpg tif webp tga"
for ext in $formats; do
  "$prefix/bin/gleamix" 0.002 20 0.5 4 15 "$sample" "cli.$ext" >cli.report
done
grep -E '^(Full luminosity|0\.0020 percentile)' cli.report >cli.lines

same_as_cli() {  # NAME PROGRAM: runs PROGRAM to every format, compares
  for ext in $formats; do
    "$2" "$sample" "consumer.$ext" 0.002 4 >consumer.report || fail "$1 failed writing .$ext"
    cmp "consumer.$ext" "cli.$ext" || fail "$1 wrote other .$ext bytes than the command line"
    grep -E '^(Full luminosity|0\.0020 percentile)' consumer.report | diff cli.lines - \
      || fail "$1 found another range or level"
  done
}

# find_package(gleamix CONFIG REQUIRED) and gleamix::gleamix.
cmake -S "$source/examples" -B cmake-build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >cmake-build.log 2>&1 \
  || { cat cmake-build.log; fail "find_package(gleamix) failed"; }
cmake --build cmake-build >>cmake-build.log 2>&1 || { cat cmake-build.log; fail "the CMake consumer did not build"; }
same_as_cli "the CMake consumer" cmake-build/use_library

# pkg-config, dynamic and static flags alike; its flags bring C++20 (no -std
# here: the compilers' defaults are older).
export PKG_CONFIG_PATH=$libdir/pkgconfig
for mode in "" --static; do
  # shellcheck disable=SC2046
  "$cxx" "${flags[@]}" $(pkg-config $mode --cflags gleamix) "$source/examples/use_library.cpp" \
    $(pkg-config $mode --libs gleamix) -o pc-use_library || fail "the pkg-config $mode consumer did not build"
  same_as_cli "the pkg-config $mode consumer" ./pc-use_library
done

# The Python module, where the installation put it, with Debian's Python.
# A sanitized module needs the sanitizers' runtimes preloaded into Python.
python=(/usr/bin/python3)
[ -n "${GLEAMIX_PYTHON_PRELOAD:-}" ] && python=(env "LD_PRELOAD=$GLEAMIX_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0 "${python[@]}")
if [ -e "$build/python" ] && [ -z "${GLEAMIX_SKIP_PYTHON:-}" ]; then
  module=$(find "$prefix" -name 'gleamix.cpython-*.so' | head -1)
  [ -n "$module" ] || fail "the Python module was not installed"
  case "$module" in
    "$prefix"/lib/python3*/*-packages/gleamix.*) ;;
    *) fail "the Python module went to $module" ;;
  esac
  if [ $shared = yes ]; then
    needed=$(env -u LD_LIBRARY_PATH ldd "$module")
    grep -q "libgleamix.*=> $libdir/" <<<"$needed" \
      || fail "the installed Python module does not take the installed library"
  fi
  cp "$sample" "$work/sample.tga"
  (cd / && env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$module")" "${python[@]}" -c '
import sys, gleamix
assert gleamix.__file__.startswith(sys.argv[1]), gleamix.__file__
pixels = gleamix.read(sys.argv[2])
flared = gleamix.add_flares(pixels, 0.002, spikes=4)
for target in sys.argv[3:]:
    gleamix.write(flared, target)
' "$prefix" "$work/sample.tga" $(for ext in $formats; do echo "$work/python.$ext"; done)) \
    || fail "the installed Python module failed"
  for ext in $formats; do
    cmp "python.$ext" "cli.$ext" || fail "the installed Python module wrote other .$ext bytes than the command line"
  done
fi
# Under the usual prefixes the module goes where Debian's Python looks.
if [ -e "$build/python" ] && [ -z "${GLEAMIX_SKIP_PYTHON:-}" ]; then
  for p in /usr/local /usr "$(/usr/bin/python3 -c 'import site; print(site.getuserbase())')"; do
    rm -rf "$work/dest"
    DESTDIR=$work/dest cmake --install "$build" --prefix "$p" >/dev/null
    module=$(cd "$work/dest" && find . -name 'gleamix.cpython-*.so' | sed 's|^\.||')
    /usr/bin/python3 -c '
import os, site, sys
d = os.path.dirname(sys.argv[1])
assert d in site.getsitepackages() + [site.getusersitepackages()], d
' "$module" || fail "under $p the Python module went to $module, where Python does not look"
  done
fi

echo "install_test: all consumers agree with the command line (shared library: $shared)"
