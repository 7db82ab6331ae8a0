#!/usr/bin/env python3
"""Whatever one run of halvex leaves behind, the next run works without a reset.

One `xmc-twin bench` (real images, held to wall time) runs for the whole
table; halvex opens its pty through --link like a COM port. Each row is one
"previous run" that ends without an update, or with one (completed, refused
file, running partition, Ctrl-C at the select, in a page and at the end block,
the port closed in the middle of a block), followed by "the next run": an
update of the partition the target does not run, with no reset of either
board. Checked per row: the previous run's exit code and its state line, that
an application runs again afterwards (except after a killed run, where the
flasher waits), the next run's exit code, the partition running after it, and
the kept flash against the image (xmc-twin verify), and that halvex --info names the
partition that runs.

Every wait is bounded; the bench is stopped on every exit path.
Exit code: 0 passed, 1 failed.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time


from pty_update import Failure, check, quit_bench  # the sibling driver's failure and check


class Bench:
    def __init__(self, args, work, gateway="gateway-provision.hex", target=None, extra=()):
        fw = args.firmware
        self.link = os.path.join(work, "com")
        self.state = os.path.join(work, "state")
        os.makedirs(self.state, exist_ok=True)
        self.log = open(os.path.join(work, "bench.log"), "wb")
        cmd = [args.twin, "bench", "--target", target or os.path.join(fw, "target-provision-nokey.hex"),
               "--gateway", os.path.join(fw, gateway), "--state", self.state,
               "--link", self.link, "--adc", "0"] + list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.link):
            check(time.monotonic() < deadline and self.proc.poll() is None, "the bench did not start")
            time.sleep(0.05)
        self.out = b""

    def status(self):
        """The bench's status line (the 'status' command)."""
        self.proc.stdin.write(b"status\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                self.out += os.read(self.proc.stdout.fileno(), 4096)
                lines = [l for l in self.out.decode(errors="replace").splitlines() if l.startswith("t=")]
                if lines and self.out.endswith(b"\n"):
                    self.out = b""
                    return lines[-1]
        raise Failure("no answer to 'status'")

    def running(self, bound=4.0):
        """The partition whose application runs, or None (flasher or nothing)."""
        deadline = time.monotonic() + bound
        line = ""
        while time.monotonic() < deadline:
            line = self.status()
            m = re.search(r"target:partition (\d)", line)
            if m:
                return int(m.group(1)), line
            time.sleep(0.3)
        return None, line

    def stop(self):
        quit_bench(self.proc, self.log)


def halvex(args, bench, hexfile, extra=(), interrupt_after=None, kill_after=None):
    """Runs halvex in option mode; optionally SIGINT or SIGKILL after a delay. (rc, stdout+stderr)."""
    cmd = [args.halvex, "--port", bench.link, "--baud", "19200", "--timeout", "10"] + list(extra) + [hexfile]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if interrupt_after is not None or kill_after is not None:
            time.sleep(interrupt_after if interrupt_after is not None else kill_after)
            p.send_signal(signal.SIGINT if interrupt_after is not None else signal.SIGKILL)
        out, _ = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        raise Failure("halvex did not end within 120 s:\n" + out.decode(errors="replace"))
    return p.returncode, out.decode(errors="replace")


def info(args, bench):
    """halvex --info --json: the board's answer as a dict (exit 0 required)."""
    cmd = [args.halvex, "--port", bench.link, "--baud", "19200", "--info", "--json"]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "--info: exit %d:\n%s%s" % (r.returncode, r.stdout, r.stderr))
    try:
        return json.loads(r.stdout)
    except ValueError:
        raise Failure("--info --json printed no JSON:\n" + r.stdout)


def verify(args, bench, hexfile):
    # The kept flash is rewritten after every flash operation; the bench runs on meanwhile.
    r = subprocess.run([args.twin, "verify", "--state", bench.state, hexfile], capture_output=True, text=True,
                       timeout=30)
    return r.returncode == 0, r.stdout + r.stderr


def image_for(args, partition):
    return os.path.join(args.firmware, "lumiqo%d.hex" % partition)


def truncated(args, work):
    """lumiqo2.hex without its last lines (and so without its end-of-file record)."""
    path = os.path.join(work, "cut.hex")
    lines = open(image_for(args, 2)).read().splitlines(True)
    open(path, "w").write("".join(lines[: len(lines) // 2]))
    return path


# Each row: name, what the previous run does (a function of (args, bench, running, work) that
# returns (rc, text)), its exit code, a text it must print, and whether an application must run after it.
def rows():
    def completed(args, bench, running, work):
        return halvex(args, bench, image_for(args, 3 - running))

    def refused_file(args, bench, running, work):
        return halvex(args, bench, truncated(args, work))

    def missing_file(args, bench, running, work):
        return halvex(args, bench, os.path.join(work, "no-such-file.hex"))

    def running_partition(args, bench, running, work):
        return halvex(args, bench, image_for(args, running))

    def ctrl_c_select(args, bench, running, work):
        return halvex(args, bench, image_for(args, 3 - running), interrupt_after=0.25)

    def ctrl_c_page(args, bench, running, work):
        return halvex(args, bench, image_for(args, 3 - running), interrupt_after=0.8)

    def ctrl_c_end(args, bench, running, work):
        return halvex(args, bench, image_for(args, 3 - running), interrupt_after=1.3)

    def killed_mid_block(args, bench, running, work):
        return halvex(args, bench, image_for(args, 3 - running), kill_after=1.3)

    return [
        ("completed", completed, 0, "updated", True),
        ("refused file", refused_file, 3, "Invalid hexfile", True),
        ("missing file", missing_file, 3, "", True),
        ("running partition (0xE8)", running_partition, 6, "state: application running", True),
        ("Ctrl-C at the select", ctrl_c_select, 130, "state: application running", True),
        ("Ctrl-C in a page", ctrl_c_page, 130, "state: application running", True),
        ("Ctrl-C near the end block", ctrl_c_end, None, "", True),
        ("port closed mid-block (killed)", killed_mid_block, -9, "", False),
    ]


def bench_arguments(doc):
    """The options of a wall-time pty test: the programs, the images and its work folder."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--twin", required=True)
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--work", required=True)
    return ap


def twin_missing(args):
    if os.path.isfile(args.twin):
        return False
    print("FAILED: %s missing: build the release preset first (make release)" % args.twin)
    return True


def main():
    args = bench_arguments(__doc__).parse_args()
    if twin_missing(args):
        return 1
    shutil.rmtree(args.work, ignore_errors=True)  # a fresh target every run
    os.makedirs(args.work)
    bench = Bench(args, args.work)
    failures = []
    try:
        running, line = bench.running(6)
        check(running == 1, "the provisioned target does not run partition 1: " + line)
        for name, previous, want_rc, want_text, app_after in rows():
            try:
                rc, text = previous(args, bench, running, args.work)
                if want_rc is not None:
                    check(rc == want_rc, "%s: exit %s, not %s:\n%s" % (name, rc, want_rc, text))
                check(want_text in text, "%s: '%s' missing in:\n%s" % (name, want_text, text))
                if rc == 0:
                    running = 3 - running
                now, line = bench.running(6 if app_after else 1.5)
                if app_after:
                    check(now is not None, "%s: no application runs afterwards: %s\n%s" % (name, line, text))
                    running = now
                    # What the board says of itself agrees with what runs.
                    board = info(args, bench)
                    check(board["running"] == now, "%s: --info says %s runs, not %s" % (name, board["running"], now))
                    check(board["partitions"][now - 1]["state"] in ("confirmed", "none"),
                          "%s: --info: the running partition is %s" % (name, board["partitions"][now - 1]))
                # The next run: the other partition, no reset of either board.
                target = 3 - running if now is not None else 3 - running
                rc2, text2 = halvex(args, bench, image_for(args, target))
                check(rc2 == 0, "%s -> next run: exit %s:\n%s" % (name, rc2, text2))
                now2, line2 = bench.running(6)
                check(now2 == target, "%s -> next run: partition %s runs, not %s: %s" % (name, now2, target, line2))
                ok, why = verify(args, bench, image_for(args, target))
                check(ok, "%s -> next run: the kept flash differs from the image: %s" % (name, why))
                running = target
                print("ok: %-32s previous exit %-4s next run exit 0, partition %d runs" % (name, rc, target))
            except Failure as e:
                failures.append(str(e))
                print("FAILED: %s" % e)
                running, _ = bench.running(6)
                running = running or 1
    finally:
        bench.stop()
    if failures:
        print("%d of %d rows failed (bench log: %s)" % (len(failures), len(rows()), os.path.join(args.work, "bench.log")))
        return 1
    print("all %d rows: the next run worked without a reset" % len(rows()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
