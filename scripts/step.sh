#!/usr/bin/env bash
# One quiet step of make: its whole output goes to build/logs/<name>.log, the screen gets
# one line when it ends (and, while it runs, the lines it marks as progress).
#
#   step.sh [-k] [-p] [-s REGEX] <name> <command...>
#     -k        keep going: a failure is recorded (build/logs/<name>.status) and the step
#               returns 0; the verdict at the end of make test reports it
#     -p        ctest progress: a line at every tenth of the tests run, with the failures so far
#     -s REGEX  lines that match are shown as they come (a step's own progress lines)
# A failed step shows the last lines of its log and where the rest is.
set -uo pipefail
keep=0 progress=0 show=''
while [ $# -gt 0 ]; do
  case "$1" in
    -k) keep=1; shift ;;
    -p) progress=1; shift ;;
    -s) show=$2; shift 2 ;;
    *) break ;;
  esac
done
name=$1; shift
logs=build/logs
mkdir -p "$logs"
log=$logs/$name.log
start=$(date +%s)
rm -f "$logs/$name.status"

filter() {
  awk -v name="$name" -v progress="$progress" -v show="$show" '
    { print > "/dev/stderr" }
    show != "" && $0 ~ show { print "  " $0; fflush() }
    progress && match($0, /^ *[0-9]+\/[0-9]+ +Test +#/) {
      split(substr($0, RSTART, RLENGTH), f, "/"); done = f[1] + 0; split(f[2], g, " "); total = g[1] + 0
      if ($0 ~ /\*\*\*|Failed|Timeout|Exception/ && $0 !~ /Passed/) failed++
      step = int(total / 10); if (step < 1) step = 1
      if (done % step == 0 || done == total) {
        printf "  %s: %d/%d tests run, %d failed\n", name, done, total, failed; fflush()
      }
    }' 2>"$log"
}

echo "$name ..."
"$@" < /dev/null 2>&1 | filter
status=${PIPESTATUS[0]}
secs=$(( $(date +%s) - start ))
if [ "$status" -eq 0 ]; then
  echo "$name: done in ${secs} s"
  exit 0
fi
echo "$status" > "$logs/$name.status"
if [ "$keep" -eq 1 ]; then
  echo "$name: ended with status $status after ${secs} s (log: $log)"
  exit 0
fi
echo "$name: FAILED with status $status after ${secs} s; the end of $log:" >&2
tail -n 40 "$log" >&2
echo "$name: FAILED; whole log: $log" >&2
exit "$status"
