#!/usr/bin/env bash
# The man page renders without a single warning from either formatter there
# is, and its title line gives the version the program prints.
#   check_man_page.sh PAGE GLEAMIX
set -euo pipefail
page=$1 exe=$2
status=0
if command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -Tlint "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then echo "mandoc -Tlint: $warnings"; status=1; fi
else
  echo "mandoc not found: not linted"
fi
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -ww -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then echo "groff: $warnings"; status=1; fi
fi
# .TH GLEAMIX 1 DATE "gleamix VERSION" "User Commands"
title=$(sed -n 's/^\.TH .*"\(gleamix [^"]*\)".*/\1/p' "$page")
program=$("$exe" --version)
if [ "$title" != "$program" ]; then
  echo "the title line gives '$title', the program '$program'"
  status=1
fi
exit $status
