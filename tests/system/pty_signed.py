#!/usr/bin/env python3
"""Signed updates of a board with a key, with the real halvex over the bench's pty.

The bench runs target-provision.hex (the development key in its key page, lumiqo1 confirmed in
partition 1) and keeps its flash in a state directory; every update is one bench run, as in
pty_update.py. In order:
  - a good signed image lands, runs, and its confirm raises the rollback floor;
  - halvex --info and --info --json name the board's policy: signed images only, the key id and
    the floor;
  - an unsigned image, one signed by another key and one whose security counter is below the
    floor are refused by halvex itself after its query, before the select (it read the key page
    and the floor); one whose signature was changed and one whose manifest was cut short by the
    flasher, before it erases anything: each time exit code 9 and the reason, the old image
    runs and the refused partition is as it was;
  - a newer signed image lands and raises the floor again;
  - a signed image that fails its trial is reverted, and the floor stays where it was;
  - halvex -k refuses the same bad images itself before it opens the port.
Every wait is bounded; the bench is stopped on every exit path. Exit code: 0 passed, 1 failed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_update import (PAGE, Bench, Failure, check, partition_of, read_flash,  # noqa: E402
                        run_loader, wait_for)

STATUS_AREA = 0xD000  # offset of the status area in the raw flash from 0x10000000
FLOOR_AT = 64         # the floor and its complement in a status page (bsl_image.h)
SIGNATURE_AT = 64     # the signature's place in the manifest (bsl_manifest.h)
KEY_ID_AT = 24        # the key id's


def current_floor(flash):
    """The rollback floor of the status area's current page (the sealed page with the higher sequence)."""
    pages = [flash[STATUS_AREA + i * PAGE:STATUS_AREA + (i + 1) * PAGE] for i in range(2)]

    def seq(p):
        sealed = p[244:248] == b"XSP2"
        return int.from_bytes(p[248:252], "little") if sealed else -1
    page = pages[1] if seq(pages[1]) > seq(pages[0]) else pages[0]
    v = int.from_bytes(page[FLOOR_AT:FLOOR_AT + 4], "little")
    return v if int.from_bytes(page[FLOOR_AT + 4:FLOOR_AT + 8], "little") == (~v & 0xFFFFFFFF) else 0


def hex_bytes(path):
    """{address: byte} of an Intel HEX file."""
    mem, upper = {}, 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            rec = bytes.fromhex(line[1:])
            n, addr, kind, data = rec[0], rec[1] << 8 | rec[2], rec[3], rec[4:4 + rec[0]]
            if kind == 4:
                upper = (data[0] << 8 | data[1]) << 16
            elif kind == 0:
                for i in range(n):
                    mem[upper + addr + i] = data[i]
    return mem


def write_hex(path, mem):
    out, upper = [], None
    addrs = sorted(mem)
    i = 0
    while i < len(addrs):
        a = addrs[i]
        if a >> 16 != upper:
            upper = a >> 16
            rec = bytes([2, 0, 0, 4, upper >> 8, upper & 0xFF])
            out.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
        run = [a]
        while len(run) < 16 and i + len(run) < len(addrs) and addrs[i + len(run)] == a + len(run) \
                and (a + len(run)) >> 16 == upper:
            run.append(a + len(run))
        rec = bytes([len(run), (a >> 8) & 0xFF, a & 0xFF, 0]) + bytes(mem[x] for x in run)
        out.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
        i += len(run)
    out.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


class Images:
    """The images of the run, signed here with xmc-image."""

    def __init__(self, args):
        self.args, self.dir = args, args.work

    def path(self, name):
        return os.path.join(self.dir, name + ".hex")

    def sign(self, name, source, counter, key=None):
        subprocess.run([self.args.xmc_image, "sign", "-k", key or self.args.key, "--version", "1.0.%d" % counter,
                        "--security-counter", str(counter), os.path.join(self.args.firmware, source + ".hex"),
                        self.path(name)], check=True, stdout=subprocess.DEVNULL)
        return name

    def manifest_at(self, name):
        mem = hex_bytes(self.path(name))
        return max(mem) // PAGE * PAGE  # the signed image's last page holds the manifest

    def changed(self, name, source, offset):
        """A copy of `source` with the byte at `offset` of its manifest flipped."""
        mem = hex_bytes(self.path(source))
        at = self.manifest_at(source) + offset
        mem[at] ^= 0x01
        write_hex(self.path(name), mem)
        return name

    def cut(self, name, source, keep):
        """A copy of `source` whose manifest stops after `keep` bytes."""
        mem = hex_bytes(self.path(source))
        end = self.manifest_at(source) + keep
        write_hex(self.path(name), {a: b for a, b in mem.items() if a < end})
        return name

    def copy(self, name):
        shutil.copyfile(os.path.join(self.args.firmware, name + ".hex"), self.path(name))
        return name


def update(args, state, n, partition, image, expect_rc, expect_text=None, settle=1.0, by_halvex=None):
    """One bench run with one halvex run; returns (the partition running at the end, the flash)."""
    bench = Bench(args, state, os.path.join(args.work, "bench%d.log" % n))
    try:
        if n > 1:
            check(wait_for(bench, "target flash loaded from"), "bench run %d did not continue from the saved flash" % n)
        before = read_flash(state)
        time.sleep(0.3)
        rc, out, err = run_loader(args, bench.pty, partition, image + ".hex",
                                  os.path.join(args.work, "loader%d.out" % n), False)
        check(rc == expect_rc, "update %d (%s): exit code %d, expected %d\nstdout:%s\nstderr:%s"
              % (n, image, rc, expect_rc, out, err))
        if expect_text:
            check(expect_text in out + err, "update %d (%s): %r not in the output:\n%s%s" % (n, image, expect_text, out, err))
        if by_halvex is not None:
            # halvex's own refusal (from the key page and floor it read) or the flasher's.
            own = "refused for the board's key page" in err and "nothing erased, nothing written" in out
            check(own == by_halvex, "update %d (%s): the refusal should come from %s:\n%s%s"
                  % (n, image, "halvex before the select" if by_halvex else "the flasher", out, err))
        time.sleep(settle)
    finally:
        brc = bench.stop()
    log = bench.stderr()
    check(brc == 0, "bench exit code %d\n%s" % (brc, log))
    check("emulator gap" not in log and "firmware error" not in log, "gaps or firmware errors:\n%s" % log)
    stopped = [line for line in log.splitlines() if "stopped:" in line]
    check(stopped, "no stop line:\n%s" % log)
    running = 1 if "target:partition 1" in stopped[-1] else 2 if "target:partition 2" in stopped[-1] else 0
    flash = read_flash(state)
    if expect_rc == 9:
        check(partition_of(flash, partition) == partition_of(before, partition),
              "update %d (%s): the refused partition %d changed (erased or written)" % (n, image, partition))
    print("update %d: %s into partition %d: exit %d, partition %d runs, floor %d"
          % (n, image, partition, rc, running, current_floor(flash)))
    return running, flash


def board_info(args, state, key_id, floor):
    """halvex --info and --info --json on one bench run: the keyed board's policy, key id and floor."""
    bench = Bench(args, state, os.path.join(args.work, "bench-info.log"))
    try:
        check(wait_for(bench, "target flash loaded from"), "the info run did not continue from the saved flash")
        time.sleep(0.3)
        base = [args.halvex, "--port", bench.pty, "--baud", str(args.baud), "--info"]
        r = subprocess.run(base, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        want = "policy: signed images only, key id %s, rollback floor %d" % (key_id, floor)
        check(r.returncode == 0 and want in r.stdout, "--info: exit %d, %r not in:\n%s%s"
              % (r.returncode, want, r.stdout, r.stderr))
        r = subprocess.run(base + ["--json"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "--info --json: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        board = json.loads(r.stdout)
        check(board.get("policy") == "signed" and board.get("keys") == [key_id] and board.get("floor") == floor,
              "--info --json: policy %r, keys %r, floor %r (want signed, [%s], %d)"
              % (board.get("policy"), board.get("keys"), board.get("floor"), key_id, floor))
    finally:
        brc = bench.stop()
    check(brc == 0, "info bench exit code %d\n%s" % (brc, bench.stderr()))
    print("--info: %s" % want)


def local_refusal(args, image, text):
    """halvex -k on a port that does not exist: the refusal comes before the port is opened."""
    r = subprocess.run([args.halvex, "-k", args.key, "--port", "/nonexistent/tty", image + ".hex"],
                       capture_output=True, text=True, cwd=args.work, timeout=30)
    check(r.returncode == 9, "halvex -k %s: exit code %d, expected 9\n%s%s" % (image, r.returncode, r.stdout, r.stderr))
    check(text in r.stderr, "halvex -k %s: %r not in:\n%s" % (image, text, r.stderr))
    check("nothing was written" in r.stderr and "port:" not in r.stdout,
          "halvex -k %s: not refused before the port was opened:\n%s%s" % (image, r.stdout, r.stderr))
    print("halvex -k %s: exit 9, %s" % (image, text))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin", required=True)
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--xmc-image", required=True)
    ap.add_argument("--key", required=True, help="the development key target-provision.hex holds")
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    args.exe = None
    args.baud = 19200
    args.no_realtime = False
    args.gateway_hex = "gateway-provision.hex"
    args.target_hex = "target-provision.hex"
    os.makedirs(args.work, exist_ok=True)
    state = os.path.join(args.work, "state")
    subprocess.run(["rm", "-rf", state], check=True)
    other_key = os.path.join(args.work, "other-key.pem")
    if os.path.exists(other_key):
        os.remove(other_key)
    subprocess.run([args.xmc_image, "keygen", "-k", other_key], check=True, stdout=subprocess.DEVNULL)
    im = Images(args)
    try:
        good2 = im.sign("lumiqo2-c1", "lumiqo2", 1)
        running, flash = update(args, state, 1, 2, good2, 0)
        check(running == 2 and current_floor(flash) == 1, "the signed image did not land with floor 1")

        # The key id as xmc-image wrote it into the manifest.
        at = im.manifest_at(good2) + KEY_ID_AT
        mem = hex_bytes(im.path(good2))
        board_info(args, state, bytes(mem[at + i] for i in range(8)).hex(), 1)

        # (image, reason, refused by halvex itself: it checks no signature without -k)
        refusals = [
            (im.copy("lumiqo1"), "not signed", True),
            (im.sign("lumiqo1-other", "lumiqo1", 2, key=other_key), "a key the board does not hold", True),
            (im.changed("lumiqo1-badsig", im.sign("lumiqo1-c2", "lumiqo1", 2), SIGNATURE_AT + 5), "bad signature",
             False),
            (im.cut("lumiqo1-cut", "lumiqo1-c2", 100), "bad signature", False),
            (im.sign("lumiqo1-c0", "lumiqo1", 0), "below the board's rollback floor", True),
        ]
        for n, (image, text, own) in enumerate(refusals, start=2):
            running, flash = update(args, state, n, 1, image, 9, text, by_halvex=own)
            check(running == 2 and current_floor(flash) == 1, "%s: partition 2 must run on, floor 1" % image)

        running, flash = update(args, state, 7, 1, "lumiqo1-c2", 0)
        check(running == 1 and current_floor(flash) == 2, "the newer signed image did not land with floor 2")

        # Fails its trial (never confirms): the watchdog reverts to partition 1; the floor stays.
        bad_trial = im.sign("lumiqo2-noconfirm-c3", "lumiqo2-noconfirm", 3)
        running, flash = update(args, state, 8, 2, bad_trial, 7, settle=4.0)
        check(running == 1 and current_floor(flash) == 2,
              "after the failed trial: partition %d runs, floor %d (want 1 and 2)" % (running, current_floor(flash)))

        for image, text in [("lumiqo1", "not signed"), ("lumiqo1-other", "not by"), ("lumiqo1-badsig", "bad signature"),
                            ("lumiqo1-cut", "cut short")]:
            local_refusal(args, image, text)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
