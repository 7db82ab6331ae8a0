#!/usr/bin/env python3
"""bench-pty-update: the real halvex over the bench's pty, start to exit, against the wire time.

One `xmc-twin bench` held to wall time per line speed (gateway-provision.hex at 19200 Bd,
gateway-provision-115200.hex at 115200 Bd), halvex in option mode three times in it: the 16 KB
image into the erased partition 2, the 16 KB image into partition 1, the 16 KB image over the full
partition 2; then a fresh bench for the 2.8 KB image into the erased partition 2 and, after a full
image there and one back to partition 1, over the full one, and last the same update to partition 1
as before, with the wait after the commit. Prints each run and one goal line per
figure (scripts/verdict.py); asserts nothing. Wall time on a shared machine: the figures are noisy
(the load average is printed first).

What is timed: halvex's whole run, start to exit, with --no-wait: its start, the port's set-up, the
handshake, the update, its end. The wire time it is held against is every bit the line carried in
that run, in either direction (the bench's `line` command: the time the PC line was busy); the
update's own blocks and replies (select, program header, pages, end block: the wire time the
in-process bench-update uses) are printed beside it. Left out of the ratios, and printed on their
own as the difference of two runs that differ only in --no-wait: what halvex's default mode adds,
the board queries (before the select: the flasher, the start-up stage's report and the key page,
about 330 characters; after the commit: a short one) and the wait for the new image's start
(AwaitStart: a fixed 200 ms pause for the target's restart). They read and watch the board, they
write nothing: the image is recorded when the end block is answered; and no byte on the line could
shorten the pause. The queries' own line time is printed with them.

Also printed: halvex's turnaround per reply as the bench sees it over the pty (its write of the
gateway's bytes to halvex's next bytes, kernel pty hand-over both ways included), median and 90th
percentile over the runs of a line speed; the goal is on the 90th percentile.
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pty_update  # noqa: E402  (the HEX page counter, shared with the pty test)


def update_wire_ms(pages, baud):
    """The update's own bytes at 10 bits: ']', select, program header, pages, end block, their replies."""
    sent = 1 + 16 + 16 + 272 * pages + 16
    received = 1 + 1 + 1 + 2 * pages + 1
    return (sent + received) * 10 * 1000.0 / baud


class Bench:
    """One `xmc-twin bench` held to wall time, with its commands on stdin."""

    def __init__(self, args, gateway_hex, state, log_path):
        fw = args.firmware
        cmd = [args.twin, "bench", "--target", os.path.join(fw, "target-provision-nokey.hex"),
               "--gateway", os.path.join(fw, gateway_hex), "--state", state, "--adc", "0"]
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     start_new_session=True)
        self.out = b""
        self.pty = self._line(lambda l: l.startswith("pty: "), 20.0)[5:].strip()
        time.sleep(0.3)  # both chips boot

    def _line(self, wanted, bound):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            while b"\n" in self.out:
                line, self.out = self.out.split(b"\n", 1)
                text = line.decode(errors="replace")
                if wanted(text):
                    return text
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.out += chunk
            elif self.proc.poll() is not None:
                break
        raise RuntimeError("the bench did not answer within %.0f s (see %s)" % (bound, self.log.name))

    def line(self):
        """The PC line since the last call: (bytes to the gateway, bytes to the PC, busy ms, turnarounds)."""
        self.proc.stdin.write(b"line\n")
        self.proc.stdin.flush()
        text = self._line(lambda l: l.startswith("line: "), 5.0)
        m = re.match(r"line: pc>gw (\d+) gw>pc (\d+) busy ([\d.]+) ms; turnaround (\d+) replies, median ([\d.]+) ms, "
                     r"90% ([\d.]+) ms", text)
        if not m:
            raise RuntimeError("unexpected answer to 'line': " + text)
        return int(m.group(1)), int(m.group(2)), float(m.group(3)), int(m.group(4)), float(m.group(5)), \
            float(m.group(6))

    def stop(self):
        pty_update.quit_bench(self.proc, self.log)


class Run:
    def __init__(self, ms, busy_ms, replies, median_ms, p90_ms):
        self.ms, self.busy_ms, self.replies, self.median_ms, self.p90_ms = ms, busy_ms, replies, median_ms, p90_ms


def update(args, bench, baud, partition, hex_path, work, wait=False):
    """halvex in option mode, start to exit, and the line's figures for the run; None when it failed."""
    cmd = [args.halvex, "--port", bench.pty, "--baud", str(baud), "--partition", str(partition), "--quiet"]
    cmd += [] if wait else ["--no-wait"]
    bench.line()  # the figures start here
    with open(os.path.join(work, "halvex.out"), "ab") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd + [hex_path], stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        # A blocking wait: subprocess's wait with a time-out polls, up to 50 ms late, which showed as
        # 50 ms steps between runs; the bound is a timer that kills it instead.
        guard = threading.Timer(120.0, proc.kill)
        guard.start()
        rc = proc.wait()
        ms = (time.monotonic() - t0) * 1000.0
        guard.cancel()
    _, _, busy, replies, median, p90 = bench.line()
    time.sleep(1.0)  # the target restarts into the new image (and confirms it)
    return Run(ms, busy, replies, median, p90) if rc == 0 else None


def goal(name, figure, unit, op, target):
    met = figure <= target if op == "<=" else figure >= target
    print("goal: %s %.3f%s %s %.3f%s %s" % (name, figure, unit, op, target, unit, "met" if met else "missed"))


def report(title, run, pages, baud):
    if run is None:
        print("  %s: halvex failed" % title)
        return None
    w = update_wire_ms(pages, baud)
    print("  %s: %.0f ms start to exit (--no-wait), line busy %.0f ms (the update's blocks %.0f ms, other bytes "
          "%.0f ms): %.3fx (%.3fx the update's blocks alone); turnaround median %.2f ms, 90%% %.2f ms over "
          "%d replies" % (title, run.ms, run.busy_ms, w, max(0.0, run.busy_ms - w), run.ms / run.busy_ms, run.ms / w,
                          run.median_ms, run.p90_ms, run.replies))
    return run.ms / run.busy_ms


def series(args, baud, gateway_hex, work):
    full = {p: os.path.join(args.fixtures, "lumiqo%d-full.hex" % p) for p in (1, 2)}
    small = {p: os.path.join(args.firmware, "lumiqo%d.hex" % p) for p in (1, 2)}
    slow = baud <= 19200
    print("halvex over the pty at %d Bd (%s), bench held to wall time" % (baud, gateway_hex))
    runs = []
    bench = Bench(args, gateway_hex, tempfile.mkdtemp(dir=work), os.path.join(work, "bench-%d.log" % baud))
    try:
        a1 = update(args, bench, baud, 2, full[2], work)
        erased = report("16 KB into the erased partition 2", a1, 64, baud)
        a2 = update(args, bench, baud, 1, full[1], work)
        report("16 KB into partition 1", a2, 64, baud)
        a3 = update(args, bench, baud, 2, full[2], work)
        over = report("16 KB over the full partition 2", a3, 64, baud)
        runs += [a1, a2, a3]
    finally:
        bench.stop()
    if erased is not None:
        goal("halvex-pty-erased-%d" % baud, erased, "x", "<=", 1.02 if slow else 1.15)
    if over is not None:
        goal("halvex-pty-over-full-%d" % baud, over, "x", "<=", 1.03 if slow else 1.15)

    n = pty_update.pages_of(small[2])
    bench = Bench(args, gateway_hex, tempfile.mkdtemp(dir=work), os.path.join(work, "bench-small-%d.log" % baud))
    try:
        into = update(args, bench, baud, 2, small[2], work)
        report("2.8 KB into the erased partition 2", into, n, baud)
        back = update(args, bench, baud, 1, small[1], work)
        fill = update(args, bench, baud, 2, full[2], work)
        back2 = update(args, bench, baud, 1, small[1], work)
        over = update(args, bench, baud, 2, small[2], work)
        report("2.8 KB over the full partition 2", over, n, baud)
        # As `back` (the small image running in partition 2, partition 1 holding the small one), with the wait.
        waited = update(args, bench, baud, 1, small[1], work, wait=True)
        runs += [into, back, fill, back2, over]
    finally:
        bench.stop()
    if back is not None and waited is not None:
        print("  halvex without --no-wait (the same update to partition 1 both ways): %.0f ms more, not in the ratios: "
              "the board queries before the select and after the commit (%.0f ms of line time) and the wait for the "
              "target's start" % (waited.ms - back.ms, waited.busy_ms - back.busy_ms))
    if into is not None and over is not None:
        goal("halvex-pty-small-over-full-minus-erased-%d" % baud, over.ms - into.ms, "ms", "<=", 20.0)
    done = [r for r in runs if r is not None]
    if done:
        # Each run's 90th percentile, the worst of them: one run's pause (the 2 ms after ']') is one reply of ~150.
        p90 = max(r.p90_ms for r in done)
        print("  halvex's turnaround per reply over the pty: median %.2f ms to %.2f ms, 90%% at most %.2f ms "
              "(%d replies in %d runs)" % (min(r.median_ms for r in done), max(r.median_ms for r in done), p90,
                                          sum(r.replies for r in done), len(done)))
        goal("halvex-pty-turnaround-%d" % baud, p90, "ms", "<=", 1.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin", required=True)
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--fixtures", required=True)
    args = ap.parse_args()
    print("load average %.2f %.2f %.2f on %d cores (wall-time figures)" % (os.getloadavg() + (os.cpu_count(),)))
    work = tempfile.mkdtemp(prefix="bench-pty-update-")
    try:
        series(args, 19200, "gateway-provision.hex", work)
        series(args, 115200, "gateway-provision-115200.hex", work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
