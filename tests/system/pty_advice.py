#!/usr/bin/env python3
"""Each cause halvex tells apart gets its own advice, and following it works.

The real halvex against `xmc-twin bench` (real images, held to wall time),
the pty reached through --link like a COM port. Each row makes one cause
happen (a wrong baud rate either way and one no gateway runs at, another
program reading the line, a second halvex on the port, a port that is not
there, and each kind of refused file), checks the run's exit code and its
`state:` and `next:` lines, then does what `next:` says, with no reset of
either board: that run must update the partition the target does not run
(exit 0, that partition running, the kept flash equal to the image).

Every wait is bounded; benches and helper processes are stopped on every path.
Exit code: 0 passed, 1 failed.
"""
import os
import re
import shutil
import subprocess
import sys
import time

from pty_recovery import Bench, bench_arguments, image_for, twin_missing, verify
from pty_update import Failure, check


class Run:
    """One halvex process in option mode; wait() gives (rc, stdout + stderr)."""

    def __init__(self, ctx, *args):
        cmd = [ctx.args.halvex, "--timeout", "10"] + list(args)
        if "--port" not in args:
            cmd += ["--port", ctx.bench.link]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait(self, bound=120):
        try:
            out, _ = self.proc.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
            raise Failure("halvex did not end within %d s:\n%s" % (bound, out.decode(errors="replace")))
        return self.proc.returncode, out.decode(errors="replace")


def halvex(ctx, *args):
    return Run(ctx, *args).wait()


class Context:
    def __init__(self, args, bench, work):
        self.args, self.bench, self.work = args, bench, work
        self.running = 1
        self.helpers = []  # processes a row started: stopped after it, whatever happened

    @property
    def target(self):
        """The partition the target does not run: where the next update goes."""
        return 3 - self.running

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path


def hex_record(address, data, kind=0):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"


def with_records(ctx, extra):
    """The image for the target partition with `extra` records before its end-of-file record."""
    lines = open(image_for(ctx.args, ctx.target)).read().splitlines(True)
    return "".join(lines[:-1]) + extra + lines[-1]


# ---------------------------------------------------------------- causes

def rate(baud):
    def cause(ctx):
        return halvex(ctx, "--baud", baud, image_for(ctx.args, ctx.target)) if baud else \
            halvex(ctx, image_for(ctx.args, ctx.target))
    return cause


def another_program_reads(ctx):
    # A terminal left open on the port: it reads what the board answers.
    fd = os.open(ctx.bench.link, os.O_RDWR | os.O_NOCTTY)
    cat = subprocess.Popen(["cat"], stdin=fd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(fd)
    ctx.helpers.append(cat)
    time.sleep(0.3)
    rc, text = halvex(ctx, image_for(ctx.args, ctx.target))
    return rc, text.replace("(pid %d)" % cat.pid, "(pid CAT)")


def second_halvex(ctx):
    # A full update holds the port; a second halvex on it while it runs.
    first = Run(ctx, image_for(ctx.args, ctx.target))
    ctx.helpers.append(first.proc)
    time.sleep(0.6)
    check(first.proc.poll() is None, "the first halvex ended before the second started")
    rc, text = halvex(ctx, image_for(ctx.args, ctx.target))
    text = text.replace("(pid %d)" % first.proc.pid, "(pid FIRST)")
    # Closing the other program here means letting it finish its update.
    rc1, text1 = first.wait()
    check(rc1 == 0, "the first halvex did not complete its update: exit %s\n%s" % (rc1, text1))
    ctx.running = ctx.target
    return rc, text


def no_such_port(ctx):
    return halvex(ctx, "--port", os.path.join(ctx.work, "no-such-port"), image_for(ctx.args, ctx.target))


def missing_file(ctx):
    return halvex(ctx, os.path.join(ctx.work, "lumiqo%d.hex" % ctx.target))


def binary_of_the_image(suffix):
    def cause(ctx):
        return halvex(ctx, os.path.join(ctx.args.firmware, "lumiqo%d.%s" % (ctx.target, suffix)))
    return cause


def cut_short(ctx):
    lines = open(image_for(ctx.args, ctx.target)).read().splitlines(True)
    return halvex(ctx, ctx.file("cut.hex", "".join(lines[: len(lines) // 2])))


def other_partitions_image(ctx):
    return halvex(ctx, "--partition", str(ctx.target), image_for(ctx.args, ctx.running))


def stray_record_below(ctx):
    base = 0x4000 if ctx.target == 1 else 0x8000  # the partition's low 16 bits (0x1000xxxx)
    extra = hex_record(0, [0x10, 0x00], kind=4) + hex_record(base - 0x10, [0xAA] * 4)
    text = with_records(ctx, extra)
    rc, out = halvex(ctx, ctx.file("stray.hex", text))
    # The refusal names the stray record's line, as the advice expects.
    line = text.splitlines().index(extra.splitlines()[1]) + 1
    check("line %d: " % line in out, "the refusal does not name line %d, the stray record:\n%s" % (line, out))
    return rc, out


def no_application(ctx):
    base = 0x4000 if ctx.target == 1 else 0x8000
    text = hex_record(0, [0x10, 0x00], kind=4) + hex_record(base, [0] * 16) + ":00000001FF\n"
    return halvex(ctx, ctx.file("zeros.hex", text))


# ---------------------------------------------------------------- following the advice

def with_baud(baud):
    def follow(ctx):
        return halvex(ctx, "--baud", baud, image_for(ctx.args, ctx.target))
    return follow


def close_the_others(ctx):
    stop_helpers(ctx)
    return halvex(ctx, image_for(ctx.args, ctx.target))


def the_image(ctx):
    return halvex(ctx, image_for(ctx.args, ctx.target))


def the_image_for_that_partition(ctx):
    return halvex(ctx, "--partition", str(ctx.target), image_for(ctx.args, ctx.target))


def stop_helpers(ctx):
    for p in ctx.helpers:
        if p.poll() is None:
            p.kill()
        p.wait()
    ctx.helpers = []


LINE_SPEED = r"state: application running \(the gateway answered 0x[0-9A-F]{2} at another line speed than %s Bd"
FILE_STATE = "state: application running (nothing was written to the target)"

# name, gateway image, cause, exit code, state, next (regular expressions), what the run after it does,
# where the target is between the two (None: its flasher; else the partition that runs).
ROWS = [
    ("PC at 115200 Bd, gateway at 19200", "gateway-provision.hex", rate("115200"), 5, LINE_SPEED % 115200,
     r"next: run halvex again with the gateway's baud rate, --baud 19200 .*; no reset is needed",
     with_baud("19200"), "app"),
    ("PC at 38400 Bd, a rate no gateway runs at", "gateway-provision.hex", rate("38400"), 5, LINE_SPEED % 38400,
     r"next: run halvex again with the gateway's baud rate, --baud 19200 .*; no reset is needed",
     with_baud("19200"), "app"),
    ("PC at the default 19200 Bd, gateway at 115200", "gateway-provision-115200.hex", rate(None), 5,
     r"state: application running \(the answer 0xFF is what a gateway at 115200 Bd sends back at 19200 Bd",
     r"next: run halvex again with --baud 115200 \(no reset is needed\)", with_baud("115200"), "app"),
    ("another program reads the line", "gateway-provision.hex", another_program_reads, 5,
     r"state: target probably waiting in its flasher: cat \(pid CAT\) also has .* open",
     r"next: close cat \(pid CAT\), then run halvex again", close_the_others, "flasher"),
    ("a second halvex on the port", "gateway-provision.hex", second_halvex, 4,
     r"state: application running \(nothing was sent\)",
     r"next: close the other program that uses .* \(halvex \(pid FIRST\)\), then run halvex again", the_image,
     "app"),
    ("a port that is not there", "gateway-provision.hex", no_such_port, 4,
     r"state: application running \(nothing was sent\)",
     r"next: name the gateway's serial port \(.*no-such-port is not one\): halvex --list-ports", the_image, "app"),
    ("file missing", "gateway-provision.hex", missing_file, 3, re.escape(FILE_STATE),
     r"next: check the file's name and path, then run halvex again", the_image, "app"),
    ("the image as .bin", "gateway-provision.hex", binary_of_the_image("bin"), 3, re.escape(FILE_STATE),
     r"next: give the Intel HEX file \(\.hex\) the build makes, not a \.bin or \.elf", the_image, "app"),
    ("the image as .elf", "gateway-provision.hex", binary_of_the_image("elf"), 3, re.escape(FILE_STATE),
     r"next: give the Intel HEX file \(\.hex\) the build makes, not a \.bin or \.elf", the_image, "app"),
    ("a HEX file cut short", "gateway-provision.hex", cut_short, 3, re.escape(FILE_STATE),
     r"next: the file is damaged or cut short: build or copy it again", the_image, "app"),
    ("the other partition's image", "gateway-provision.hex", other_partitions_image, 3, re.escape(FILE_STATE),
     r"next: give an image linked for partition \d, or leave out --partition", the_image_for_that_partition,
     "app"),
    ("a stray record below the image", "gateway-provision.hex", stray_record_below, 3,
     r"hexfile refused: line \d+: (stray data at|the image's first data, at) 0x1000[37]FF0[\s\S]*" +
     re.escape(FILE_STATE),
     r"next: link the image for one partition .* remove the stray records the refusal names", the_image, "app"),
    ("no application header", "gateway-provision.hex", no_application, 3, re.escape(FILE_STATE),
     r"next: give an application image: it begins with its stack pointer and reset address", the_image, "app"),
]


def run_row(ctx, row):
    name, _, cause, want_rc, want_state, want_next, follow, between = row
    rc, text = cause(ctx)
    check(rc == want_rc, "%s: exit %s, not %s:\n%s" % (name, rc, want_rc, text))
    state = re.search(want_state, text)
    check(state, "%s: no /%s/ in:\n%s" % (name, want_state, text))
    check(re.search(want_next, text[state.end():]), "%s: no /%s/ after the state line in:\n%s" % (name, want_next, text))
    now, line = ctx.bench.running(6 if between == "app" else 1.5)
    if between == "app":
        check(now == ctx.running, "%s: partition %s runs afterwards, not %s: %s" % (name, now, ctx.running, line))
    else:
        check(now is None, "%s: the target runs partition %s, not its flasher: %s" % (name, now, line))
    target = ctx.target
    rc2, text2 = follow(ctx)
    check(rc2 == 0, "%s -> following the advice: exit %s:\n%s" % (name, rc2, text2))
    now2, line2 = ctx.bench.running(6)
    check(now2 == target, "%s -> following the advice: partition %s runs, not %s: %s" % (name, now2, target, line2))
    ok, why = verify(ctx.args, ctx.bench, image_for(ctx.args, target))
    check(ok, "%s -> following the advice: the kept flash differs from the image: %s" % (name, why))
    ctx.running = target


def main():
    ap = bench_arguments(__doc__)
    ap.add_argument("--only", help="run the rows whose name contains this")
    args = ap.parse_args()
    if twin_missing(args):
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    rows = [r for r in ROWS if not args.only or args.only in r[0]]
    failures = []
    # One bench per gateway image, each a fresh target, rows in table order.
    for gateway in sorted({r[1] for r in rows}):
        work = os.path.join(args.work, gateway.replace(".hex", ""))
        os.makedirs(work)
        bench = Bench(args, work, gateway)
        ctx = Context(args, bench, work)
        try:
            running, line = bench.running(6)
            check(running == 1, "the provisioned target does not run partition 1: " + line)
            for row in (r for r in rows if r[1] == gateway):
                try:
                    run_row(ctx, row)
                    print("ok: %-45s advice followed: partition %d runs" % (row[0], ctx.running))
                except Failure as e:
                    failures.append(str(e))
                    print("FAILED: %s" % e)
                    now, _ = bench.running(6)
                    ctx.running = now or 1
                finally:
                    stop_helpers(ctx)
        except Failure as e:
            failures.append(str(e))
            print("FAILED: %s" % e)
        finally:
            stop_helpers(ctx)
            bench.stop()
    if failures:
        print("%d of %d rows failed (bench logs under %s)" % (len(failures), len(rows), args.work))
        return 1
    print("all %d rows: each cause got its advice, and following it worked without a reset" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
