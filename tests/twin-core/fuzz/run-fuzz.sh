#!/bin/sh
# Runs the GDB server fuzzer for a while: run-fuzz.sh FUZZER SEEDS CORPUS SECONDS
# New inputs are kept in CORPUS (under the build tree) for the next run.
fuzzer=$1 seeds=$2 corpus=$3 seconds=$4
dir=$(dirname "$0")
mkdir -p "$corpus"
exec "$fuzzer" "$corpus" "$seeds" -dict="$dir/gdb.dict" -max_len=4096 -timeout=10 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$corpus/../"
