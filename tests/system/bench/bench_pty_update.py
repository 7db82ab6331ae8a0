#!/usr/bin/env python3
"""bench-pty-update: the real halvex over the bench's pty, start to exit, against the wire time.

At each line speed (gateway-provision.hex at 19200 Bd, gateway-provision-115200.hex at 115200 Bd),
halvex in option mode (STEPS): the 16 KB image into the erased partition 2, the 16 KB image into
partition 1, the 16 KB image over the full partition 2; the 2.8 KB image into the erased partition
2 and, after a full image there and one back to partition 1, over the full one, and last the same
update to partition 1 as before, with the wait after the commit. Each run has its own `xmc-twin
bench` held to wall time, on a copy of the target flash the run before it left at 115200 Bd (those
end first; the provisioned flash for the first ones), and runs beside the others, a bounded number
at once (--jobs): a run mostly waits on its line. A fresh bench also leaves out the time since the
last run's final reply, which a bench shared by several runs counted as halvex's first turnaround.
Prints each run and one goal line per figure (scripts/verdict.py); asserts nothing. Wall time on a
shared machine: the figures are noisy (the load average is printed first).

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
import multiprocessing
import multiprocessing.connection
import os
import re
import select
import shutil
import signal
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
        guard.daemon = True
        guard.start()
        try:
            rc = proc.wait()
            ms = (time.monotonic() - t0) * 1000.0
        finally:  # also when a stop ends the run
            guard.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    _, _, busy, replies, median, p90 = bench.line()
    return Run(ms, busy, replies, median, p90) if rc == 0 else None


# The runs at each line speed: name, what it is (the printed title when shown), partition, image, the run
# whose target flash it starts from (None: the provisioned one), with the wait after the commit.
STEPS = (
    ("erased", "16 KB into the erased partition 2", True, 2, "full2", None, False),
    ("p1", "16 KB into partition 1", True, 1, "full1", "erased", False),
    ("over-full", "16 KB over the full partition 2", True, 2, "full2", "p1", False),
    ("small-erased", "2.8 KB into the erased partition 2", True, 2, "small2", None, False),
    ("small-back", "2.8 KB back into partition 1", False, 1, "small1", "small-erased", False),
    ("fill", "16 KB into partition 2 to fill it", False, 2, "full2", "small-back", False),
    ("small-back-2", "2.8 KB into partition 1 again", False, 1, "small1", "fill", False),
    ("small-over-full", "2.8 KB over the full partition 2", True, 2, "small2", "small-back-2", False),
    # As small-back (the small image running in partition 2, partition 1 holding the small one), with the wait.
    ("waited", "2.8 KB into partition 1 without --no-wait", False, 1, "small1", "small-over-full", True),
)
SPEEDS = ((19200, "gateway-provision.hex"), (115200, "gateway-provision-115200.hex"))
STATE_FILE = "target-flash.bin"


def one_run(args, baud, gateway_hex, partition, hex_path, wait, state_from, here, settle):
    """One run in a bench of its own on a copy of the flash in state_from (None: the provisioned one). With
    settle, the bench stops only after the target's restart into the new image (and its confirm), so its
    state directory holds the flash the next run starts from. Returns (Run or None, the bench's status)."""
    state = os.path.join(here, "state")
    os.makedirs(state)
    if state_from:
        shutil.copyfile(os.path.join(state_from, STATE_FILE), os.path.join(state, STATE_FILE))
    bench = Bench(args, gateway_hex, state, os.path.join(here, "bench.log"))
    try:
        run = update(args, bench, baud, partition, hex_path, here, wait)
        if settle:
            time.sleep(1.0)
    finally:
        bench.stop()
    return run, bench.proc.returncode


def child(conn, call):
    try:
        run, status = one_run(*call)
        conn.send(("ran", None if run is None else run.__dict__, status))
    except Exception as e:  # noqa: BLE001  (any failure of one run is printed in its place)
        conn.send(("error", str(e), None))
    conn.close()


def run_all(args, work, jobs):
    """Every run of STEPS at every speed, at most `jobs` at once. A run starts on the flash its predecessor
    left at the fastest speed (those runs end first). Returns {(baud, name): Run or the reason there is none}."""
    jobs = max(1, jobs)
    source = max(baud for baud, _ in SPEEDS)
    images = {"full1": os.path.join(args.fixtures, "lumiqo1-full.hex"),
              "full2": os.path.join(args.fixtures, "lumiqo2-full.hex"),
              "small1": os.path.join(args.firmware, "lumiqo1.hex"),
              "small2": os.path.join(args.firmware, "lumiqo2.hex")}
    pages = {k: pty_update.pages_of(v) for k, v in images.items()}
    followed = {s[5] for s in STEPS if s[5]}
    pending = [(baud, gw, step) for baud, gw in SPEEDS for step in STEPS]
    results, running = {}, {}
    ctx = multiprocessing.get_context("fork")

    def seconds(baud, step):
        # About a run's wall time: the bench's start, the update, the target's restart for a run others follow.
        restart = 1.0 if baud == source and step[0] in followed else 0.0
        return 0.35 + update_wire_ms(pages[step[4]], baud) / 1000.0 + restart

    rank = {}
    for step in reversed(STEPS):  # a run's seconds and those of the longest line of runs that wait for it
        after = [rank[(b, s[0])] for b, _ in SPEEDS for s in STEPS if s[5] == step[0]]
        for baud, _ in SPEEDS:
            rank[(baud, step[0])] = seconds(baud, step) + (max(after) if baud == source and after else 0.0)

    def priority(item):
        return -rank[(item[0], item[2][0])]

    try:
        while pending or running:
            changed = True
            while changed:  # a failed run's followers, and theirs, at every speed
                changed = False
                for item in list(pending):
                    before = results.get((source, item[2][5])) if item[2][5] else None
                    if before is not None and not isinstance(before, Run):
                        results[(item[0], item[2][0])] = "not run: the run it starts after failed"
                        pending.remove(item)
                        changed = True
            ready = sorted((i for i in pending if not i[2][5] or isinstance(results.get((source, i[2][5])), Run)),
                           key=priority)
            for item in ready[:max(0, jobs - len(running))]:
                baud, gw, (name, _, _, partition, image, follows, wait) = item
                here = os.path.join(work, "%s-%d" % (name, baud))
                state_from = os.path.join(work, "%s-%d" % (follows, source), "state") if follows else None
                settle = baud == source and name in followed
                rd, wr = ctx.Pipe(duplex=False)
                proc = ctx.Process(target=child, args=(wr, (args, baud, gw, partition, images[image], wait,
                                                            state_from, here, settle)))
                proc.start()
                wr.close()
                running[rd] = (baud, name, settle, proc)
                pending.remove(item)
            if not running:
                break
            for rd in multiprocessing.connection.wait(list(running)):
                baud, name, settle, proc = running.pop(rd)
                try:
                    kind, value, status = rd.recv()
                except EOFError:
                    kind, value, status = "error", "its process ended with status %s" % proc.exitcode, None
                proc.join()
                if kind == "error":
                    results[(baud, name)] = value
                elif value is None:
                    results[(baud, name)] = "halvex failed"
                elif settle and status != 0:
                    results[(baud, name)] = "the bench ended with status %s" % status
                else:
                    run = Run(0, 0, 0, 0, 0)
                    run.__dict__.update(value)
                    results[(baud, name)] = run
    finally:
        for _, _, _, proc in running.values():
            proc.terminate()
        for _, _, _, proc in running.values():
            proc.join(20)
    return results, pages


def goal(name, figure, unit, op, target):
    met = figure <= target if op == "<=" else figure >= target
    print("goal: %s %.3f%s %s %.3f%s %s" % (name, figure, unit, op, target, unit, "met" if met else "missed"))


def report(title, run, pages, baud):
    if not isinstance(run, Run):
        print("  %s: %s" % (title, run))
        return None
    w = update_wire_ms(pages, baud)
    print("  %s: %.0f ms start to exit (--no-wait), line busy %.0f ms (the update's blocks %.0f ms, other bytes "
          "%.0f ms): %.3fx (%.3fx the update's blocks alone); turnaround median %.2f ms, 90%% %.2f ms over "
          "%d replies" % (title, run.ms, run.busy_ms, w, max(0.0, run.busy_ms - w), run.ms / run.busy_ms, run.ms / w,
                          run.median_ms, run.p90_ms, run.replies))
    return run.ms / run.busy_ms


def series(baud, gateway_hex, results, pages):
    """One line speed's figures and goal lines, in the order of STEPS."""
    slow = baud <= 19200
    print("halvex over the pty at %d Bd (%s), bench held to wall time" % (baud, gateway_hex))
    got = {name: results[(baud, name)] for name, *_ in STEPS}
    ratio = {}
    for name, title, shown, _, image, _, _ in STEPS:
        if shown:
            ratio[name] = report(title, got[name], pages[image], baud)
        elif not isinstance(got[name], Run):
            print("  %s: %s" % (title, got[name]))
        if name == "over-full":
            if ratio["erased"] is not None:
                goal("halvex-pty-erased-%d" % baud, ratio["erased"], "x", "<=", 1.02 if slow else 1.15)
            if ratio["over-full"] is not None:
                goal("halvex-pty-over-full-%d" % baud, ratio["over-full"], "x", "<=", 1.03 if slow else 1.15)
    back, waited = got["small-back"], got["waited"]
    if isinstance(back, Run) and isinstance(waited, Run):
        print("  halvex without --no-wait (the same update to partition 1 both ways): %.0f ms more, not in the ratios: "
              "the board queries before the select and after the commit (%.0f ms of line time) and the wait for the "
              "target's start" % (waited.ms - back.ms, waited.busy_ms - back.busy_ms))
    into, over = got["small-erased"], got["small-over-full"]
    if isinstance(into, Run) and isinstance(over, Run):
        goal("halvex-pty-small-over-full-minus-erased-%d" % baud, over.ms - into.ms, "ms", "<=", 20.0)
    done = [got[name] for name, *_ in STEPS if name != "waited" and isinstance(got[name], Run)]
    if done:
        # Each run's 90th percentile, the worst of them: one run's pause (the 2 ms after ']') is one reply of ~150.
        p90 = max(r.p90_ms for r in done)
        print("  halvex's turnaround per reply over the pty: median %.2f ms to %.2f ms, 90%% at most %.2f ms "
              "(%d replies in %d runs)" % (min(r.median_ms for r in done), max(r.median_ms for r in done), p90,
                                          sum(r.replies for r in done), len(done)))
        goal("halvex-pty-turnaround-%d" % baud, p90, "ms", "<=", 1.0)


def default_jobs():
    """Runs at once: two a core this process may use, and one more. A run takes a tenth of a core at 19200 Bd and
    a third at 115200 Bd; on 2 cores 5 at once end with the longest line of runs (a 16 KB run at 19200 Bd after two
    at 115200 Bd), 6 missed the goals more often, 4 took 19 s. At most 3: with 4 or 5 at once on 2 cores the
    115200 Bd turnaround's 90th percentile still went past 1 ms now and then (1.02 to 1.1 ms), with 3 it stayed
    at 0.8 ms in 24 s; and on a larger machine the waiting tests share the cores."""
    return min(3, 2 * len(os.sched_getaffinity(0)) + 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin", required=True)
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--jobs", type=int, default=default_jobs(),
                    help="runs at once (default: two a core this process may use, and one more, at most 3)")
    args = ap.parse_args()
    # A stop ends the runs' benches too (each run's finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    cores = len(os.sched_getaffinity(0))
    print("load average %.2f %.2f %.2f, %d of %d cores (wall-time figures); %d runs at once at most, each in its own "
          "bench" % (os.getloadavg() + (cores, os.cpu_count(), args.jobs)))
    work = tempfile.mkdtemp(prefix="bench-pty-update-")
    failed = False
    try:
        t0 = time.monotonic()
        results, pages = run_all(args, work, args.jobs)
        wall = time.monotonic() - t0
        for baud, gateway_hex in SPEEDS:
            series(baud, gateway_hex, results, pages)
        print("all %d runs: %.1f s of wall time" % (len(results), wall))
        failed = not all(isinstance(r, Run) for r in results.values())
        if failed:
            print("the runs' halvex output and bench logs are kept in %s" % work)
    finally:
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
