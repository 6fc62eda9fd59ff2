#!/usr/bin/env bash
# Installs into a temporary prefix and checks that gleamix-studio sits beside
# gleamix and starts from there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/gleamix"
"$prefix/bin/gleamix-studio" --help | grep -q '^Usage: gleamix-studio \[PICTURE\]'
