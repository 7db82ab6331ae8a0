#!/usr/bin/env bash
# Prints the performance figures; never fails the run on a slow machine.
#
#   run-benchmarks.sh            every bench-* of the release build, one after the other
#   run-benchmarks.sh --line     only those that mostly wait on a line held to wall time
#   run-benchmarks.sh --no-line  all the others
# make test runs --line beside the tests that also mostly wait (a core stays free for both),
# and --no-line alone at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin
line=" bench-pty-update "  # halvex over benches' ptys at 19200 and 115200 Bd, side by side: under a core on 2
which=${1:-all}
found=0
for b in "$bin"/bench-*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  case "$which:$line" in
    --line:*" $name "*) ;;
    --line:*) continue ;;
    --no-line:*" $name "*) continue ;;
  esac
  found=1
  echo "== $name"
  start=$(date +%s)
  timeout 300 "$b" || echo "($name ended with status $?)"
  echo "($name: $(( $(date +%s) - start )) s)"
done
[ $found -eq 1 ] || echo "no benchmarks built"
exit 0
