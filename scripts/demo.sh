#!/usr/bin/env bash
# make demo: field updates of the emulated boards with the real halvex, with signed images: the
# target is provisioned with the development key, so it starts only images signed with it.
# The gateway and the target XMC1300 run their real firmware inside
# `xmc-twin bench`; its gateway UART is a pseudo-terminal that halvex opens as
# its COM port. Run by `make demo` after `make firmware release`.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${DEMO_BIN:-build/release/bin}  # DEMO_BIN: another build's bin folder
fw=build/firmware/bin
demo=build/demo
state=$demo/state

key=build/keys/xmc-dev-key.pub.pem  # the development key the target holds (for development only)
for f in "$bin/xmc-twin" "$bin/halvex" "$fw/target-provision.hex" "$fw/gateway-provision.hex" \
         "$fw/lumiqo1.hex" "$bin/lumiqo1-signed.hex" "$bin/lumiqo2-signed.hex" "$key"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing; run 'make demo' (it builds the firmware and the release tools first)" >&2
    exit 1
  fi
done
command -v python3 >/dev/null || { echo "demo: python3 is needed for the LED trace summary" >&2; exit 1; }

bench_pid=""
pty=$demo/com   # a stable path to the bench's pty (--link)
stop_bench() {
  [ -n "$bench_pid" ] || return 0
  if kill -0 "$bench_pid" 2>/dev/null; then
    echo quit >&3 2>/dev/null || kill -TERM "$bench_pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$bench_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$bench_pid" 2>/dev/null; then
      echo "demo: the bench did not stop within 20 s; killing it" >&2
      kill -KILL "$bench_pid" 2>/dev/null || true
    fi
  fi
  wait "$bench_pid" 2>/dev/null || true
  bench_pid=""
  exec 3>&- 2>/dev/null || true
}
trap stop_bench EXIT
trap 'exit 130' INT TERM

# The emulated boards, with the target flash kept in $state; commands go to the bench's stdin
# through a fifo held open on fd 3 (the same commands a person types: reset gateway, status, quit).
start_bench() {
  mkfifo "$demo/commands"
  "$bin/xmc-twin" bench --target "$fw/target-provision.hex" --gateway "$fw/gateway-provision.hex" \
    --state "$state" --vcd "$demo/trace.vcd" --link "$pty" --status \
    <"$demo/commands" >"$demo/bench.out" 2>"$demo/bench.log" &
  bench_pid=$!
  exec 3>"$demo/commands"
  for _ in $(seq 200); do
    [ -e "$pty" ] && break
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$pty" ]; then
    echo "demo: the bench did not start; its messages:" >&2
    cat "$demo/bench.log" >&2
    exit 1
  fi
  echo "xmc-twin bench is running (pid $bench_pid): the gateway's UART is $pty -> $(readlink "$pty") (19200 Bd, 8N1)"
  sleep 1.3  # both chips boot; the target's running light starts
  say_status
}

# The bench's own status line (the 'status' command answers on its stdout).
say_status() {
  local n
  n=$(grep -c . "$demo/bench.out" 2>/dev/null || true)
  echo status >&3
  for _ in $(seq 50); do
    [ "$(grep -c . "$demo/bench.out")" -gt "$n" ] && break
    sleep 0.1
  done
  echo "  bench now: $(tail -n 1 "$demo/bench.out")"
}

# show: the kept flash as the target sees it, and the running light in the trace after the last update
# (the bench must be stopped).
show() {
  "$bin/xmc-twin" flash --state "$state" | sed -n '/key page\|rollback floor\|status byte\|policy:\|refuses\|starts:/s/^ */  /p'
  echo "  bench at stop: $(sed -n 's/^xmc-twin bench: stopped: //p' "$demo/bench.log" | tail -n1)"
  if grep -q "emulator gap\|firmware error" "$demo/bench.log"; then
    echo "  the bench reported problems:"; grep "xmc-twin" "$demo/bench.log" | sed 's/^/    /'
  fi
  python3 - "$demo/trace.vcd" <<'PY'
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

# update N IMAGE: halvex in option mode (the image names its partition), its signature checked
# first with the board's public key (-k)
update() {
  local n=$1 image=$2
  echo
  echo "\$ $bin/halvex --port $pty --baud 19200 -k $key $image"
  if ! "$bin/halvex" --port "$pty" --baud 19200 -k "$key" "$image"; then
    echo "demo: halvex failed (update $n); the bench's messages are in $demo/bench.log" >&2
    exit 1
  fi
  echo "(letting the target restart into it)"
  sleep 1.5
  say_status
}

# refused N IMAGE: an update the board refuses for its signature (exit code 9), nothing erased
refused() {
  local n=$1 image=$2 rc=0
  echo
  echo "\$ $bin/halvex --port $pty --baud 19200 $image"
  "$bin/halvex" --port "$pty" --baud 19200 "$image" || rc=$?
  if [ "$rc" != 9 ]; then
    echo "demo: halvex ended with $rc, not 9 (update $n); the bench's messages are in $demo/bench.log" >&2
    exit 1
  fi
  echo "(exit code 9: refused by the board before it erased anything; the old image runs on)"
  sleep 1.5
  say_status
}

rm -rf "$demo"
mkdir -p "$state"
echo "== XMC1300 field update on emulated boards"
echo "Gateway: ostrel; target: start-up stage with the development key in its key page, lumiqo1 in partition 1"
echo "(status page = 1), sarnet in the store."
start_bench
"$bin/xmc-twin" flash --state "$state" | sed -n '/key page\|policy:/s/^ */  /p'
echo
echo "== update 1: lumiqo2, signed, into partition 2 (the gateway was just reset: it echoes the start byte itself)"
update 1 "$bin/lumiqo2-signed.hex"

echo
echo "== update 2: lumiqo1 back into partition 1, after pressing the gateway's reset ('reset gateway' on the bench)"
echo "reset gateway" >&3
sleep 0.3
update 2 "$bin/lumiqo1-signed.hex"

echo
echo "== update 3: lumiqo2 into partition 2 again, with no reset at all (the flasher answers the start byte)"
update 3 "$bin/lumiqo2-signed.hex"

echo
echo "== update 4: an unsigned lumiqo1 (what anyone on the line could send): the board refuses it"
refused 4 "$fw/lumiqo1.hex"

stop_bench
echo
echo "== bench stopped; the target's flash is in $state/target-flash.bin ('xmc-twin flash --state $state' maps it)"
show
if "$bin/xmc-twin" plot "$demo/trace.vcd" -o "$demo/update.svg" >/dev/null; then
  echo "  picture of the run (UART both ways, SPI, the target's image, flash operations): $demo/update.svg"
else
  echo "demo: could not draw $demo/trace.vcd (see above)" >&2
fi

cat <<EOT

== done. Files: $demo/bench.log (status lines), trace.vcd (pins and link bytes; open it with a VCD viewer
   such as GTKWave), update.svg (the run as a picture: open it in a browser), state/target-flash.bin (the target's flash from 0x10000000).

The target holds the DEVELOPMENT key (build/keys/): for development only. Sign your own images with
  $bin/xmc-image sign -k build/keys/xmc-dev-key.pem --version 1.0.0 --security-counter 1 IN.hex OUT.hex

To run the dialogue yourself against the same emulated boards (the target now runs partition 2):
  1. start the boards, and leave them running (type quit or press Ctrl-C to stop them; the flash stays in $state):
       $bin/xmc-twin bench --gateway $fw/gateway-provision.hex --state $state --link $pty
     $pty is then the COM port (also printed as "pty: /dev/pts/N"); 'reset gateway' on its input resets the gateway.
  2. in a second terminal, from this folder (the dialogue looks the file up under ./XMC1300/):
       cd $demo && mkdir -p XMC1300 && cp $PWD/$bin/lumiqo1-signed.hex XMC1300/ && $PWD/$bin/halvex
     Answers: partition 1, interface 1 (ASC), COM port $PWD/$pty, baud rate 19200, download 1 (yes),
     file lumiqo1-signed.hex. Choosing partition 2 shows the refusal of the running partition.
EOT
