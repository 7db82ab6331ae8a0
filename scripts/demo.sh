#!/usr/bin/env bash
# make demo: two field updates of the emulated boards with the real halvex.
# The gateway and the target XMC1300 run their real firmware inside
# `xmc-twin bench`; its gateway UART is a pseudo-terminal that halvex opens as
# its COM port. Run by `make demo` after `make firmware release`.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${DEMO_BIN:-build/release/bin}  # DEMO_BIN: another build's bin folder
fw=build/firmware/bin
demo=build/demo
state=$demo/state

for f in "$bin/xmc-twin" "$bin/halvex" "$fw/target-provision.hex" "$fw/gateway-provision.hex" \
         "$fw/lumiqo1.hex" "$fw/lumiqo2.hex"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing; run 'make demo' (it builds the firmware and the release tools first)" >&2
    exit 1
  fi
done
command -v python3 >/dev/null || { echo "demo: python3 is needed for the LED trace summary" >&2; exit 1; }

bench_pid=""
pty=""
stop_bench() {
  [ -n "$bench_pid" ] || return 0
  if kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$bench_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$bench_pid" 2>/dev/null; then
      echo "demo: the bench did not stop within 20 s of SIGTERM; killing it" >&2
      kill -KILL "$bench_pid" 2>/dev/null || true
    fi
  fi
  wait "$bench_pid" 2>/dev/null || true
  bench_pid=""
}
trap stop_bench EXIT
trap 'exit 130' INT TERM

# start_bench N: the emulated boards with the target flash kept in $state.
start_bench() {
  local n=$1
  "$bin/xmc-twin" bench --target "$fw/target-provision.hex" --gateway "$fw/gateway-provision.hex" \
    --state "$state" --vcd "$demo/run$n.vcd" --status >"$demo/bench$n.out" 2>"$demo/bench$n.log" &
  bench_pid=$!
  pty=""
  for _ in $(seq 200); do
    pty=$(sed -n 's/^pty: //p' "$demo/bench$n.out")
    [ -n "$pty" ] && break
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$pty" ]; then
    echo "demo: the bench did not start; its messages:" >&2
    cat "$demo/bench$n.log" >&2
    exit 1
  fi
  echo "xmc-twin bench is running (pid $bench_pid): the gateway's UART is $pty (19200 Bd, 8N1)"
  sleep 1.3  # both chips boot; the target's running light starts; the bench prints a status line
  echo "  bench now: $(grep '^t=' "$demo/bench$n.log" | tail -n1)"
}

# show N: what the target does after run N (the bench must be stopped).
show() {
  local n=$1
  local status
  status=$(od -An -tu1 -j $((0xD000)) -N1 "$state/target-flash.bin" | tr -d ' ')
  echo "  status page byte 0 (state file offset 0xD000): $status"
  echo "  bench at stop: $(sed -n 's/^xmc-twin bench: stopped: //p' "$demo/bench$n.log" | tail -n1)"
  if grep -q "emulator gap\|firmware error" "$demo/bench$n.log"; then
    echo "  the bench reported problems:"; grep "xmc-twin" "$demo/bench$n.log" | sed 's/^/    /'
  fi
  python3 - "$demo/run$n.vcd" <<'PY'
import sys
# The target's six LEDs (P0.0 P0.1 P0.6..P0.9) after the last byte on the PC
# line, i.e. once the updated application runs.
path = sys.argv[1]
names, scope, leds, uart, t = {}, None, {}, set(), 0
changes, last_uart = [], 0
for line in open(path):
    w = line.split()
    if not w:
        continue
    if w[0] == "$scope":
        scope = w[2]
    elif w[0] == "$var":
        if scope == "target" and w[4] in ("P0_0", "P0_1", "P0_6", "P0_7", "P0_8", "P0_9"):
            leds[w[3]] = w[4]
        if scope == "gateway" and w[4] in ("uart_rx", "uart_tx"):
            uart.add(w[3])
    elif w[0][0] == "#":
        t = int(w[0][1:])
    elif w[0][0] == "b" and len(w) == 2 and w[1] in uart:
        last_uart = t
    elif w[0][0] in "01" and w[0][1:] in leds:
        changes.append((t, leds[w[0][1:]], w[0][0]))
# Each step of the running light toggles one LED, so every change is a step.
steps = [(tt, pin) for tt, pin, v in changes if tt > last_uart + 100_000_000]  # 100 ms after the update
if len(steps) < 2:
    print("  LEDs: no running light seen after the update")
else:
    period_ms = (steps[-1][0] - steps[0][0]) / (len(steps) - 1) / 1e6
    seq = " ".join(pin.replace("_", ".") for _, pin in steps[:8])
    print("  running light after the update: %d steps, one every %.0f ms, in the order %s%s"
          % (len(steps), period_ms, seq, " ..." if len(steps) > 8 else ""))
PY
}

# update N PARTITION IMAGE (the bench of run N is running)
update() {
  local n=$1 partition=$2 image=$3 run=$1
  echo
  echo "== update $n: $image into partition $partition"
  echo "\$ $bin/halvex --port $pty --baud 19200 --partition $partition $fw/$image"
  if ! "$bin/halvex" --port "$pty" --baud 19200 --partition "$partition" "$fw/$image"; then
    echo "demo: halvex failed; the bench's messages are in $demo/bench$run.log" >&2
    exit 1
  fi
  echo "(letting the target restart and run for two seconds)"
  sleep 2
  stop_bench
  echo "bench stopped; the target's flash is in $state/target-flash.bin"
  show "$run"
}

rm -rf "$demo"
mkdir -p "$state"
echo "== XMC1300 field update on emulated boards"
echo "Gateway: ostrel; target: start-up stage, lumiqo1 in partition 1 (status page = 1), sarnet in the store."
start_bench 1
update 1 2 lumiqo2.hex

echo
echo "== restarting the bench with the same state (the gateway is reset, so it takes a new start byte)"
start_bench 2
update 2 1 lumiqo1.hex

cat <<EOT

== done. Files: $demo/bench1.log, bench2.log (status lines), run1.vcd, run2.vcd (pins and link bytes; open
   them with a VCD viewer such as GTKWave), state/target-flash.bin (the target's flash from 0x10000000).

To run the dialogue yourself against the same emulated boards (the target now runs partition 1):
  1. start the boards, and leave them running (Ctrl-C stops them; the flash stays in $state):
       $bin/xmc-twin bench --target $fw/target-provision.hex --gateway $fw/gateway-provision.hex --state $state
     It prints "pty: /dev/pts/N": that path is the COM port.
  2. in a second terminal, from this folder (the dialogue looks the file up under ./XMC1300/):
       cd $demo && mkdir -p XMC1300 && cp $PWD/$fw/lumiqo2.hex XMC1300/ && $PWD/$bin/halvex
     Answers: partition 2, interface 1 (ASC), COM port /dev/pts/N, baud rate 19200, download 1 (yes),
     file lumiqo2.hex. Choosing partition 1 shows the refusal of the running partition.
  For another update, restart the bench first: the gateway treats the start byte specially only after its reset.
EOT
