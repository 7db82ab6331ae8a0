#!/usr/bin/env python3
"""bench-pty-update: the real halvex over the bench's pty, start to exit, against the wire time.

One `xmc-twin bench` held to wall time per line speed (gateway-provision.hex at 19200 Bd,
gateway-provision-115200.hex at 115200 Bd), halvex in option mode three times in it: the 16 KB
image into the erased partition 2, the 16 KB image into partition 1, the 16 KB image over the full
partition 2; then a fresh bench for the 2.8 KB image into the erased partition 2 and, after a full
image there and one back to partition 1, over the full one. Prints each run and one goal line per
figure (scripts/verdict.py); asserts nothing. The wire time counts every byte of the update in
either direction at 10 bits; the run also holds halvex's start, the port's set-up and its end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pty_update  # noqa: E402  (the bench process, shared with the pty test)


def wire_ms(pages, baud):
    sent = 1 + 16 + 16 + 272 * pages + 16
    received = 1 + 1 + 1 + 2 * pages + 1
    return (sent + received) * 10 * 1000.0 / baud


def start_bench(twin, fw, gateway_hex, state, log):
    """pty_update's bench held to wall time, with a moment for both chips to boot."""
    bench = pty_update.Bench(argparse.Namespace(twin=twin, firmware=fw, gateway_hex=gateway_hex, no_realtime=False),
                             state, log)
    time.sleep(0.3)
    return bench


def update(halvex, pty, baud, partition, hex_path, work):
    """halvex in option mode, start to exit; None when it failed."""
    cmd = [halvex, "--port", pty, "--baud", str(baud), "--partition", str(partition), "--quiet", hex_path]
    t0 = time.monotonic()
    with open(os.path.join(work, "halvex.out"), "ab") as out:
        rc = subprocess.run(cmd, stdout=out, stderr=out, stdin=subprocess.DEVNULL, timeout=120).returncode
    ms = (time.monotonic() - t0) * 1000.0
    time.sleep(1.0)  # the target restarts into the new image
    return ms if rc == 0 else None


def goal(name, figure, unit, op, target):
    met = figure <= target if op == "<=" else figure >= target
    print("goal: %s %.3f%s %s %.3f%s %s" % (name, figure, unit, op, target, unit, "met" if met else "missed"))


def report(title, ms, pages, baud):
    if ms is None:
        print("  %s: halvex failed" % title)
        return None
    w = wire_ms(pages, baud)
    print("  %s: %.0f ms start to exit, wire %.0f ms, %.3fx" % (title, ms, w, ms / w))
    return ms / w


def series(args, baud, gateway_hex, work):
    full = {p: os.path.join(args.fixtures, "lumiqo%d-full.hex" % p) for p in (1, 2)}
    small = {p: os.path.join(args.firmware, "lumiqo%d.hex" % p) for p in (1, 2)}
    slow = baud <= 19200
    print("halvex over the pty at %d Bd (%s), bench held to wall time" % (baud, gateway_hex))
    state = tempfile.mkdtemp(dir=work)
    bench = start_bench(args.twin, args.firmware, gateway_hex, state, os.path.join(work, "bench-%d.log" % baud))
    try:
        erased = report("16 KB into the erased partition 2", update(args.halvex, bench.pty, baud, 2, full[2], work),
                        64, baud)
        report("16 KB into partition 1", update(args.halvex, bench.pty, baud, 1, full[1], work), 64, baud)
        over = report("16 KB over the full partition 2", update(args.halvex, bench.pty, baud, 2, full[2], work), 64,
                      baud)
    finally:
        bench.stop()
    if erased is not None:
        goal("halvex-pty-erased-%d" % baud, erased, "x", "<=", 1.02 if slow else 1.15)
    if over is not None:
        goal("halvex-pty-over-full-%d" % baud, over, "x", "<=", 1.03 if slow else 1.15)

    n = pty_update.pages_of(small[2])
    state = tempfile.mkdtemp(dir=work)
    bench = start_bench(args.twin, args.firmware, gateway_hex, state, os.path.join(work, "bench-small-%d.log" % baud))
    try:
        into = update(args.halvex, bench.pty, baud, 2, small[2], work)
        report("2.8 KB into the erased partition 2", into, n, baud)
        update(args.halvex, bench.pty, baud, 1, small[1], work)
        update(args.halvex, bench.pty, baud, 2, full[2], work)
        update(args.halvex, bench.pty, baud, 1, small[1], work)
        over = update(args.halvex, bench.pty, baud, 2, small[2], work)
        report("2.8 KB over the full partition 2", over, n, baud)
    finally:
        bench.stop()
    if into is not None and over is not None:
        goal("halvex-pty-small-over-full-minus-erased-%d" % baud, over - into, "ms", "<=", 20.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin", required=True)
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--fixtures", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench-pty-update-")
    try:
        series(args, 19200, "gateway-provision.hex", work)
        series(args, 115200, "gateway-provision-115200.hex", work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
