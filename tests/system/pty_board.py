#!/usr/bin/env python3
"""The board answers for itself: halvex --info and the exit code after the commit.

Real halvex, real images, xmc-twin bench held to wall time (as pty_recovery.py).
Rows on one bench: --info of the provisioned board; an update that confirms
(exit 0, the last line says so); the same application built without the
confirm call but with the marker (exit 7, the bound named, the old image runs);
the classic build (no marker, no confirm: exit 0, warned before sending, still
running after the trial bound); a classic host's session with no data records
(select, end block) gets an error reply, never 0x55. Then a bench with a power
cut in the commit's status write (the reply is lost: the real state is
reported, not "failed"), and a bench provisioned with the flasher before the
query (tests/system/fixtures/sarnet-v2.hex): --info names it, an update still
works. Each --info also as JSON against the bench's own status line.

Exit code: 0 passed, 1 failed.
"""
import os
import re
import shutil
import subprocess
import sys
import termios
import time
import tty

from pty_update import Failure, check, pages_of
from pty_recovery import Bench, bench_arguments, halvex, info, twin_missing

HERE = os.path.dirname(os.path.abspath(__file__))
OLD_FLASHER = os.path.join(HERE, "fixtures", "sarnet-v2.hex")
TRIAL_S = 2.0  # BOOT_TRIAL_MS


def fw(args, name):
    return os.path.join(args.firmware, name)


def last_line(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return lines[-1] if lines else ""


def added(text):
    m = re.search(r"the wait added ([0-9.]+) s", text)
    check(m is not None, "no added time printed:\n" + text)
    return float(m.group(1))


def classic_host_without_data(bench):
    """A classic host's bytes for a file with no data records: ']', the select, the end block."""
    fd = os.open(bench.link, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B19200
        termios.tcsetattr(fd, termios.TCSANOW, attrs)

        def read(n, bound):
            got = b""
            deadline = time.monotonic() + bound
            while len(got) < n and time.monotonic() < deadline:
                try:
                    got += os.read(fd, n - len(got))
                except BlockingIOError:
                    time.sleep(0.01)
            return got

        os.set_blocking(fd, False)
        # As halvex's handshake: a gateway that was not reset may need a second ']' after a quiet line.
        for attempt in range(2):
            os.write(fd, b"]")
            answer = read(64, 2)
            if b"]" in answer:
                break
            time.sleep(0.7)
            read(4096, 0.1)
        check(b"]" in answer, "classic host: no ']' (got %r)" % answer)
        time.sleep(0.05)
        select = bytearray(16)
        select[1] = 3
        select[2] = 2
        select[15] = 3 ^ 2
        os.write(fd, bytes(select))
        reply = read(1, 10)
        check(reply == b"\x55", "classic host: the select of partition 2 got %r" % reply)
        eot = bytearray(16)
        eot[0] = 2
        os.write(fd, bytes(eot))
        reply = read(1, 10)
        check(reply != b"" and reply != b"\x55", "classic host: the end block at the header wait got %r" % reply)
        return reply[0]
    finally:
        os.close(fd)


def main_bench(args, work):
    bench = Bench(args, work)
    try:
        running, line = bench.running(6)
        check(running == 1, "the provisioned target does not run partition 1: " + line)
        board = info(args, bench)
        check(board["running"] == 1, "--info: running %s" % board["running"])
        p1, p2 = board["partitions"]
        check(p1["state"] == "confirmed" and p2["state"] == "none", "--info: %s" % board["partitions"])
        check("query" in board["flasher"]["capabilities"], "--info: flasher %s" % board["flasher"])
        check(board.get("policy") == "unsigned" and board.get("keys") == [],
              "--info of the board without a key: policy %r, keys %r" % (board.get("policy"), board.get("keys")))
        print("ok: --info of the provisioned board: partition 1 runs, confirmed; partition 2 has no record")

        rc, text = halvex(args, bench, fw(args, "lumiqo2.hex"))
        check(rc == 0, "update to 2: exit %d:\n%s" % (rc, text))
        check("confirmed itself" in last_line(text), "update to 2: last line: %s" % last_line(text))
        t_ok = added(text)
        check(t_ok <= TRIAL_S + 1.0, "update to 2: the wait added %.1f s" % t_ok)
        board = info(args, bench)
        check(board["running"] == 2 and board["partitions"][1]["state"] == "confirmed", "after 2: %s" % board)
        print("ok: a confirming image: exit 0, 'confirmed', the wait added %.1f s" % t_ok)

        rc, text = halvex(args, bench, fw(args, "lumiqo1-noconfirm.hex"))
        check(rc == 7, "a marked image that never confirms: exit %d, not 7:\n%s" % (rc, text))
        check("trial bound of %.1f s" % TRIAL_S in text, "exit 7 without the bound:\n" + text)
        t_rev = added(text)
        check(t_rev <= TRIAL_S + 1.0, "revert: the wait added %.1f s" % t_rev)
        now, line = bench.running(6)
        check(now == 2, "after the revert partition %s runs: %s" % (now, line))
        board = info(args, bench)
        check(board["running"] == 2 and board["reason"] in (1, 5), "after the revert: %s" % board)
        print("ok: a marked image that does not confirm: exit 7, reverted, the wait added %.1f s" % t_rev)

        rc, text = halvex(args, bench, fw(args, "lumiqo1-classic.hex"))
        check(rc == 0, "the classic build: exit %d:\n%s" % (rc, text))
        check("does not confirm itself, so it starts without a trial" in text, "no warning before sending:\n" + text)
        check("runs without a trial" in last_line(text), "classic: last line: %s" % last_line(text))
        time.sleep(TRIAL_S + 1.0)
        now, line = bench.running(3)
        check(now == 1, "the classic build was not kept running: %s" % line)
        board = info(args, bench)
        check(board["running"] == 1 and not board["partitions"][0]["confirms_itself"], "classic: %s" % board)
        print("ok: the same application without the marker: exit 0, still runs after the trial bound")

        reply = classic_host_without_data(bench)
        now, line = bench.running(6)
        check(now == 1, "after the classic host's empty session: %s" % line)
        print("ok: a classic host's session without data records ends with 0x%02X, not 0x55" % reply)
    finally:
        bench.stop()


def lost_reply_bench(args, work, tear, recorded):
    # On a fresh board lumiqo2's update programs its pages (the partition and the status page the
    # commit writes are erased already), then writes that status page: the cut falls on that
    # write and leaves `tear` bytes of it written (256: whole, only the reply is lost).
    status_write = pages_of(fw(args, "lumiqo2.hex")) + 1
    bench = Bench(args, work, extra=["--power-cut-at-flash-op", str(status_write), "--power-cut-tear", str(tear)])
    try:
        running, line = bench.running(6)
        check(running == 1, "lost reply: the provisioned target does not run 1: " + line)
        rc, text = halvex(args, bench, fw(args, "lumiqo2.hex"))
        check("power-cut" in open(os.path.join(work, "bench.log"), errors="replace").read(), "no power cut")
        check("the reply to the end block was lost" in text, "lost commit reply: not noticed:\n" + text)
        now, line = bench.running(6)
        if recorded:
            check(rc == 0, "lost commit reply, status page whole: exit %d, not 0:\n%s" % (rc, text))
            check("recorded the image as sent" in text and "confirmed itself" in last_line(text),
                  "lost commit reply: not the board's state:\n" + text)
            check(now == 2, "lost commit reply: partition %s runs: %s" % (now, line))
            print("ok: a commit whose reply was lost, status page whole: exit 0, partition 2 runs and confirmed")
        else:
            check(rc == 1, "lost commit reply, status page torn: exit %d, not 1:\n%s" % (rc, text))
            check("the board did not record the image: partition 1 runs" in text, "torn: not the board's state:\n" + text)
            check(now == 1, "lost commit reply, torn: partition %s runs: %s" % (now, line))
            print("ok: a commit whose reply was lost, status page torn: exit 1, 'partition 1 runs' (the board's state)")
    finally:
        bench.stop()


def old_flasher_bench(args, work):
    target = os.path.join(work, "target-old-flasher.hex")
    # The flasher before the query, in the store, over today's provisioning (same layout).
    subprocess.run(["srec_cat", fw(args, "target-provision-nokey.hex"), "-intel", "-exclude", "0x10012000", "0x10013800",
                    OLD_FLASHER, "-intel", "-offset", "-0x0FFF0000", "-o", target, "-intel"], check=True)
    bench = Bench(args, work, target=target)
    try:
        running, line = bench.running(6)
        check(running == 1, "old flasher: partition 1 does not run: " + line)
        r = subprocess.run([args.halvex, "--port", bench.link, "--info"], capture_output=True, text=True, timeout=60)
        check("this flasher cannot report; it predates the query" in r.stdout, "old flasher --info:\n" + r.stdout + r.stderr)
        now, line = bench.running(6)
        check(now == 1, "old flasher: after --info: %s" % line)
        rc, text = halvex(args, bench, fw(args, "lumiqo2.hex"))
        check(rc == 0, "old flasher: update: exit %d:\n%s" % (rc, text))
        check("predates the query" in text, "old flasher: the wait did not name it:\n" + text)
        now, line = bench.running(6)
        check(now == 2, "old flasher: after the update: %s" % line)
        print("ok: the flasher before the query is named by --info (no other effect); an update still works")
    finally:
        bench.stop()


def main():
    args = bench_arguments(__doc__).parse_args()
    if twin_missing(args):
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    failures = []
    benches = (("main", main_bench),
               ("lost-reply-whole", lambda a, w: lost_reply_bench(a, w, 256, True)),
               ("lost-reply-torn", lambda a, w: lost_reply_bench(a, w, 128, False)),
               ("old-flasher", old_flasher_bench))
    for name, run in benches:
        work = os.path.join(args.work, name)
        os.makedirs(work)
        try:
            run(args, work)
        except Failure as e:
            failures.append(str(e))
            print("FAILED: %s (bench log: %s)" % (e, os.path.join(work, "bench.log")))
    if failures:
        return 1
    print("all benches passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
