#!/bin/sh
# Runs the GDB server fuzzer for a while: run-fuzz.sh FUZZER SEEDS CORPUS SECONDS
# New inputs are kept in CORPUS (under the build tree) for the next run.
fuzzer=$1 seeds=$2 corpus=$3 seconds=$4
dir=$(dirname "$0")
mkdir -p "$corpus"
# The kept corpus is run whole before the timed part starts, outside -max_total_time (each input
# some 20 ms): past a few hundred inputs it would outgrow the test's time-out, so it then starts
# again from the seeds.
[ "$(ls "$corpus" | wc -l)" -le 300 ] || find "$corpus" -maxdepth 1 -type f -delete
exec "$fuzzer" "$corpus" "$seeds" -dict="$dir/gdb.dict" -max_len=4096 -timeout=10 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$corpus/../"
