#!/usr/bin/env bash
# The man page renders without a single warning.
set -euo pipefail
page=$1
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
elif command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -Tlint "$page" 2>&1 || true)
else
  echo "neither groff nor mandoc: man page not checked"
  exit 0
fi
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
