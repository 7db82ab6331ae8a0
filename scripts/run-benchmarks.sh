#!/usr/bin/env bash
# Prints the performance figures; never fails the run on a slow machine.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin
found=0
for b in "$bin"/bench-*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  timeout 300 "$b" || echo "($(basename "$b") ended with status $?)"
done
[ $found -eq 1 ] || echo "no benchmarks built"
exit 0
