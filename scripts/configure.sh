#!/usr/bin/env bash
# cmake --preset <name>, and once more when that run had to start the cache afresh: when a
# preset's compiler changes, CMake deletes the old cache and configures with the compiler alone,
# without the preset's other settings (the sanitizers among them) until the next configure.
set -uo pipefail
out=$(cmake --preset "$1" 2>&1)
rc=$?
printf '%s\n' "$out"
[ $rc -eq 0 ] || exit $rc
case $out in
  *"require your cache to be deleted"*) exec cmake --preset "$1" ;;
esac
