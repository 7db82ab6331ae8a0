#!/usr/bin/env python3
"""Two updates of the emulated target with the real loader over the bench's pty.

Starts `xmc-twin bench` with the provisioning images and a fresh state
directory, runs halvex (or halvex.exe under wine, its COM port mapped onto the
pty) in option mode to put lumiqo2 into partition 2, stops the bench with
SIGTERM and checks the exit codes, the loader's text, the bench's last status
line and the saved target flash. Then it starts the bench again on the same
state (which also resets the gateway, so it takes a new start byte) and puts
lumiqo1 back into partition 1, and in a third run lumiqo2 into partition 2
again through the dialogue (answers on stdin, file under ./XMC1300/).

Every wait is bounded; the bench is stopped on every exit path.
Exit code: 0 passed, 1 failed.
"""
import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import time

STATUS_OFFSET = 0xD000  # status page, as an offset into the raw flash from 0x10000000
PARTITION = {1: 0x10004000, 2: 0x10008000}
PARTITION_SIZE = 0x4000
PAGE = 256


def pages_of(hex_path):
    """Pages from the partition start up to the last byte a HEX file names (types 00 and 04)."""
    base, top, low = 0, 0, None
    with open(hex_path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            n, addr, kind = int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16)
            if kind == 4:
                base = int(line[9:13], 16) << 16
            elif kind == 0 and n:
                a = base + addr
                low = a if low is None else min(low, a)
                top = max(top, a + n)
    start = low & ~0x3FFF
    return (top - start + PAGE - 1) // PAGE


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def quit_bench(proc, log):
    """A bench driven on stdin: 'quit', a bounded wait, SIGKILL to its group if it does not end."""
    if proc.poll() is None:
        try:
            proc.stdin.write(b"quit\n")
            proc.stdin.flush()
            proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    log.close()


class Bench:
    """One run of `xmc-twin bench` in its own process group."""

    def __init__(self, args, state, log_path):
        fw = args.firmware
        cmd = [args.twin, "bench", "--target", os.path.join(fw, getattr(args, "target_hex", "target-provision-nokey.hex")),
               "--gateway", os.path.join(fw, args.gateway_hex), "--state", state, "--adc", "0"]
        if args.no_realtime:
            cmd.append("--no-realtime")
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        self.pty = self._read_pty(20.0)

    def _read_pty(self, bound):
        deadline = time.monotonic() + bound
        buf = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                buf += chunk
                for line in buf.decode(errors="replace").splitlines():
                    if line.startswith("pty: "):
                        return line[5:].strip()
            elif self.proc.poll() is not None:
                break
        raise Failure("the bench printed no 'pty: PATH' line within %.0f s: %s" % (bound, self.stderr()))

    def stderr(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, bound=20.0):
        """SIGTERM, then a bounded wait; SIGKILL if it does not end. Returns its exit code."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=bound)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
                raise Failure("the bench did not stop within %.0f s of SIGTERM" % bound)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


def run_loader(args, pty, partition, hex_name, out_path, dialogue):
    """Runs the loader in the work folder, in option mode on hex_name (a file
    there: a relative name, because the Windows build reads a leading '/' as an
    option) or as the dialogue, answering its questions, on XMC1300/hex_name.
    Returns (exit code, stdout text, stderr text)."""
    env = dict(os.environ)
    link = None
    port = pty
    if args.exe:
        link = os.path.join(args.prefix, "dosdevices", "com%d" % args.com)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(pty, link)
        port = "COM%d" % args.com
        cmd = [args.wine, args.exe]
        env.update(WINEPREFIX=args.prefix, WINEDEBUG="-all", WINEARCH="win64", DISPLAY="")
    else:
        cmd = [args.halvex]
    answers = None
    if dialogue:
        # partition, interface (ASC), COM port, baud rate, download (yes), file name
        answers = "%d\n1\n%s\n%d\n1\n%s\n" % (partition, port, args.baud, hex_name)
    else:
        cmd += ["--port", port, "--baud", str(args.baud), "--partition", str(partition), hex_name]
    try:
        # Files, not pipes: a wineserver started by wine must not hold our pipes open.
        with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err, \
                open(out_path + ".in", "w+b") as inp:
            inp.write((answers or "").encode())
            inp.seek(0)
            proc = subprocess.Popen(cmd, stdin=inp, stdout=out, stderr=err, env=env,
                                    cwd=args.work, start_new_session=True)
            try:
                rc = proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
                raise Failure("%s did not finish within 90 s" % " ".join(cmd))
    finally:
        if link and os.path.lexists(link):
            os.remove(link)
    with open(out_path, "rb") as f:
        text = f.read().decode(errors="replace").replace("\r", "")
    with open(out_path + ".err", "rb") as f:
        err = f.read().decode(errors="replace").replace("\r", "")
    return rc, text, err


def expected_text(base, pages):
    lines = "".join("\nProgramming data block to address 0x%08X... done" % (base + PAGE * i) for i in range(pages))
    # The target's flasher checks the image (it answered the program header 0x50), and halvex says so.
    return ("\nSetup communication with XMC1x00 board... done\n\nthe target checks the image" + lines + "\n" +
            "\nProgram terminated\n")


def read_flash(state):
    with open(os.path.join(state, "target-flash.bin"), "rb") as f:
        return f.read()


def partition_of(flash, p):
    start = PARTITION[p] - 0x10000000
    return flash[start:start + PARTITION_SIZE]


def one_update(args, state, round_no, partition, image, dialogue=False):
    """One bench run with one update of `partition` with `image` (.hex/.bin in the firmware folder),
    by option mode or by the dialogue (which pauses 1000 ms after every page)."""
    work = args.work
    fw = args.firmware
    with open(os.path.join(fw, image + ".bin"), "rb") as f:
        binary = f.read()
    pages = (len(binary) + PAGE - 1) // PAGE
    bench = Bench(args, state, os.path.join(work, "bench%d.log" % round_no))
    try:
        if round_no > 1:
            check(wait_for(bench, "target flash loaded from"),
                  "the second bench run did not continue from the saved flash")
        # The bench writes the state file before it prints the pty.
        other = 3 - partition
        other_before = partition_of(read_flash(state), other)
        before = partition_of(read_flash(state), partition)
        # The bench needs a moment to boot both chips before the start byte.
        time.sleep(0.3)
        folder = os.path.join(work, "XMC1300") if dialogue else work
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(fw, image + ".hex"), os.path.join(folder, image + ".hex"))
        rc, out, err = run_loader(args, bench.pty, partition, image + ".hex",
                                  os.path.join(work, "loader%d.out" % round_no), dialogue)
        check(rc == 0, "loader exit code %d, expected 0\nstdout:%s\nstderr:%s" % (rc, out, err))
        want = expected_text(PARTITION[partition], pages)
        if dialogue:
            # The dialogue's questions come first, and two more after the handshake.
            check("\nSetup communication with XMC1x00 board... done\n" in out, "no handshake in:\n%s" % out)
            prompt = "\nEnter the hexfile name of the user code to be downloaded: "
            want = prompt + want[want.index("\nthe target checks"):]
            at = out.find(prompt)
            out = out[at:] if at >= 0 else out
        if not dialogue:
            # Option mode adds a summary line after "Program terminated", then waits until the new
            # image runs and has confirmed itself, and says so last.
            summary = "partition %d updated: %d pages, %d bytes, " % (partition, pages, pages * PAGE)
            at = out.rfind("\n" + summary)
            tail = out[at + 1:].splitlines() if at >= 0 else []
            if (len(tail) == 3 and tail[0].endswith(" s; the target restarts into it")
                    and tail[1].startswith("waiting for partition %d to start" % partition)
                    and tail[2].startswith("partition %d runs the new image and it has confirmed itself" % partition)):
                out = out[:at + 1]
        check(out == want, "loader output differs:\n--- got\n%r\n--- expected\n%r" % (out, want))
        # Time for the target's reset into the new partition and a few LED steps.
        time.sleep(1.0)
    finally:
        brc = bench.stop()
    log = bench.stderr()
    check(brc == 0, "bench exit code %d\n%s" % (brc, log))
    stopped = [l for l in log.splitlines() if "stopped:" in l]
    check(stopped and "target:partition %d" % partition in stopped[-1],
          "the target does not run partition %d at the end:\n%s" % (partition, log))
    check("emulator gap" not in log and "GAPS" not in log and "firmware error" not in log,
          "the bench reported emulator gaps or firmware errors:\n%s" % log)

    flash = read_flash(state)
    check(flash[STATUS_OFFSET] == partition,
          "status byte %d after the update, expected %d" % (flash[STATUS_OFFSET], partition))
    got = partition_of(flash, partition)
    # The flasher erases only the image's pages: after them the partition keeps what it held.
    want_flash = binary + bytes(pages * PAGE - len(binary)) + before[pages * PAGE:]
    if got != want_flash:
        first = next(i for i in range(PARTITION_SIZE) if got[i] != want_flash[i])
        raise Failure("partition %d does not hold %s.bin and its old bytes after it (first difference at 0x%08X)"
                      % (partition, image, PARTITION[partition] + first))
    check(partition_of(flash, other) == other_before, "partition %d changed during the update" % other)
    print("round %d (%s): %s into partition %d: %d pages, exit 0, status byte %d, %s" %
          (round_no, "dialogue" if dialogue else "option mode", image, partition, pages, partition,
           stopped[-1].split("stopped: ")[-1]))


def wait_for(bench, text, bound=5.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if text in bench.stderr():
            return True
        time.sleep(0.05)
    return False


def make_prefix(args):
    if not os.path.isfile(args.exe):
        print("FAILED: no %s; build the windows preset first (make windows)" % args.exe)
        return 1
    env = dict(os.environ, WINEPREFIX=args.prefix, WINEARCH="win64", WINEDEBUG="-all", DISPLAY="")
    subprocess.run(["rm", "-rf", args.prefix], check=True)
    os.makedirs(args.prefix)
    rc = subprocess.run(["timeout", "200", "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL).returncode
    subprocess.run(["timeout", "30", "wineserver", "-w"], env=env)
    return rc


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--twin")
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--work")
    ap.add_argument("--halvex")
    ap.add_argument("--exe", help="halvex.exe: run it under wine instead of --halvex")
    ap.add_argument("--wine", default="wine")
    ap.add_argument("--prefix", help="wine prefix (with --exe)")
    ap.add_argument("--com", type=int, default=21, help="COM port number mapped onto the pty (with --exe)")
    ap.add_argument("--make-prefix", action="store_true", help="only make the wine prefix")
    ap.add_argument("--gateway-hex", default="gateway-provision.hex",
                    help="the gateway's provisioning image in --firmware (gateway-provision-115200.hex: the fast line)")
    ap.add_argument("--baud", type=int, default=19200, help="the line speed the loader opens the port at")
    ap.add_argument("--no-realtime", action="store_true",
                    help="run the bench ahead of wall time instead of holding it to wall time as the product does")
    args = ap.parse_args()
    if args.twin and not os.path.isfile(args.twin):
        print("FAILED: %s missing: build the release preset first (make release)" % args.twin)
        return 1
    if args.make_prefix:
        return make_prefix(args)
    if args.exe:
        if not os.path.isfile(args.exe):
            print("FAILED: no %s; build the windows preset first (make windows)" % args.exe)
            return 1
        if not os.path.isfile(os.path.join(args.prefix, "system.reg")):
            print("FAILED: wine prefix %s missing (its set-up test makes it)" % args.prefix)
            return 1
    for name in ("target-provision-nokey.hex", "gateway-provision.hex", "lumiqo1.hex", "lumiqo2.hex"):
        if not os.path.isfile(os.path.join(args.firmware, name)):
            print("FAILED: %s missing in %s: build the firmware first (make firmware)" % (name, args.firmware))
            return 1
    os.makedirs(args.work, exist_ok=True)
    state = os.path.join(args.work, "state")
    subprocess.run(["rm", "-rf", state], check=True)
    try:
        one_update(args, state, 1, 2, "lumiqo2")
        one_update(args, state, 2, 1, "lumiqo1")
        one_update(args, state, 3, 2, "lumiqo2", dialogue=True)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if args.exe:
            env = dict(os.environ, WINEPREFIX=args.prefix)
            subprocess.run(["timeout", "15", "wineserver", "-w"], env=env)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
