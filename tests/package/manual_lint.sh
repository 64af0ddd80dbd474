#!/bin/sh
# The manual page renders without a warning from groff or mandoc.
# Usage: manual_lint.sh zibex.1
set -eu
page=$1
out=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$out" ]; then
  echo "groff -man -ww -z warns:"; echo "$out"; exit 1
fi
mandoc -T lint "$page"
echo "zibex.1: groff and mandoc lint clean"
