#!/usr/bin/env python3
"""gdb-multiarch in batch mode against `xmc-twin bench --gdb` with the real
images: one scenario per run (the name is the last argument). Each scenario
runs the bench as a person would (held to wall time), drives one or more GDB
sessions and checks what GDB printed, in order, what the bench said and how
it ended.

    gdb_bench.py XMC_TWIN GDB HALVEX FIRMWARE_DIR SCENARIO [TEST_PROGRAM_DIR]
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

TWIN, GDB, HALVEX, FW, NAME = sys.argv[1:6]
TP = sys.argv[6] if len(sys.argv) > 6 else ""  # the chip tests' programs (fw/)
TIMEOUT = 30  # seconds for any one process


def fw(name):
    return os.path.join(FW, name)


def fail(what, output=""):
    print(f"FAIL {NAME}: {what}\n----- output -----\n{output}", file=sys.stderr)
    sys.exit(1)


class Lines:
    """A process's output stream, read as it comes."""

    def __init__(self, stream):
        self.lines, self.cv = [], threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()

    def text(self):
        with self.cv:
            return "".join(self.lines)

    def wait_for(self, pattern, timeout=10, start=0):
        """The first match at or after line `start`: (match, its line number)."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.lines)):
                    m = re.search(pattern, self.lines[i])
                    if m:
                        return m, i
                left = end - time.monotonic()
                if left <= 0:
                    return None, len(self.lines)
                self.cv.wait(min(left, 0.1))


class Bench:
    def __init__(self, *extra, target=None):
        args = [TWIN, "bench", "--gateway", fw("gateway-provision.hex"), "--target",
                target or fw("target-provision.hex")]
        self.proc = subprocess.Popen(args + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.out, self.err = Lines(self.proc.stdout), Lines(self.proc.stderr)
        self.ports = {}
        for chip in ("target", "gateway"):
            if f"{chip}:0" in extra:
                m, _ = self.err.wait_for(rf"GDB server for the {chip} listening on 127\.0\.0\.1:(\d+)")
                if not m:
                    fail(f"no GDB server for the {chip}", self.all())
                self.ports[chip] = int(m.group(1))

    def all(self):
        return self.out.text() + self.err.text()

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def status(self):
        """The bench's virtual time and the status line, from its `status` command."""
        with self.out.cv:
            start = len(self.out.lines)
        self.say("status")
        m, _ = self.out.wait_for(r"^t=(\d+\.\d+)s .*", start=start)
        if not m:
            fail("no answer to status", self.all())
        return float(m.group(1)), m.group(0)

    def finish(self):
        self.say("quit")
        try:
            code = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the bench did not end after quit", self.all())
        time.sleep(0.05)
        if code != 0:
            fail(f"the bench ended with {code}", self.all())
        if "no gaps or errors" not in self.err.text():
            fail("the bench reported gaps or errors", self.all())


class Gdb:
    """One batch GDB session on a chip's server."""

    def __init__(self, port, elf, commands, extended=False):
        args = [GDB, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                "-ex", f"target {'extended-remote' if extended else 'remote'} 127.0.0.1:{port}"]
        for c in commands:
            args += ["-ex", c]
        self.proc = subprocess.Popen(args + [elf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.out = Lines(self.proc.stdout)

    def interrupt(self):
        time.sleep(0.2)
        self.proc.send_signal(signal.SIGINT)  # Ctrl-C: GDB sends 0x03

    def check(self, expected, bench):
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("gdb did not finish", self.out.text() + bench.all())
        time.sleep(0.05)
        out, pos = self.out.text(), 0
        for pattern in expected:
            m = re.compile(pattern, re.M).search(out, pos)
            if not m:
                fail(f"gdb output lacks /{pattern}/ (after offset {pos})", out + "----- bench -----\n" + bench.all())
            pos = m.end()
        return out


def scenario_break_step_peripheral():
    # Held from the start; the target is reset and halted, then runs to main
    # of lumiqo1 (a hardware breakpoint: flash is read-only in the memory map).
    bench = Bench("--gdb", "target:0", "--gdb-wait")
    t0, _ = bench.status()
    g = Gdb(bench.ports["target"], fw("lumiqo1.elf"),
            ["info mem", "monitor reset halt", "print/x $pc", "break main", "continue", "next",
             "break SPI_Slaver_Init", "continue", "finish", "x/wx 0x48000040", "print/x *(unsigned *)0x48000040 & 0xf", "stepi", "x/i $pc", "detach"])
    g.check([r"0x10000000 0x100\w+ flash blocksize 0x100", r"0x20000000 0x20004000 rw", r"0x40000000 0x60000000 rw",
             r"target reset: pc 0x00000200, sp 0x[0-9a-f]+, stopped there", r"\$1 = 0x200",
             r"Breakpoint 1 at 0x1000\w+: file .*Lumiqo\.cpp", r"automatically using hardware breakpoints",
             r"Breakpoint 1, main \(\) at .*Lumiqo\.cpp:\d+", r"^\d+\s+SPI_Slaver_Init",
             r"Breakpoint 2, SPI_Slaver_Init", r"main \(\) at .*Lumiqo\.cpp",
             r"0x48000040:\s+0x[0-9a-f]{8}", r"\$2 = 0x1\b", r"=> 0x1000\w+",
             r"\[Inferior 1 \(Remote target\) detached\]"], bench)
    if t0 != 0.0:
        fail(f"the bench ran before GDB continued (t={t0})", bench.all())
    time.sleep(0.3)
    t1, line = bench.status()
    if not (t1 > 0 and "target:partition 1" in line):
        fail("after the detach the target does not run lumiqo1: " + line, bench.all())
    bench.finish()


def scenario_extended_restart():
    # Under extended-remote, GDB's starti resets the target (kill holds it,
    # run restarts it) and takes that as a stop: the registers are the reset's
    # without a flush, and the chip then starts again into lumiqo1's main.
    bench = Bench("--gdb", "target:0", "--gdb-wait")
    g = Gdb(bench.ports["target"], fw("lumiqo1.elf"),
            ["break main", "continue", "print/x $pc", "starti", "print/x $pc", "info registers pc", "continue",
             "detach"], extended=True)
    g.check([r"Breakpoint 1, main \(\) at .*Lumiqo\.cpp:\d+", r"\$1 = 0x1000\w+", r"Program stopped\.",
             r"\$2 = 0x200\b", r"^pc\s+0x200\s", r"Breakpoint 1, main \(\) at .*Lumiqo\.cpp:\d+",
             r"detached\]"], bench)
    time.sleep(0.3)
    _, line = bench.status()
    if "target:partition 1" not in line:
        fail("after the restart and the detach the target does not run lumiqo1: " + line, bench.all())
    bench.finish()


def scenario_two_chips_one_clock():
    # Both chips served; GDB on the target holds the whole bench (time stands,
    # the gateway too); GDB on the gateway resets it and stops at its main
    # once the target's GDB has gone.
    bench = Bench("--gdb", "target:0", "--gdb", "gateway:0")
    time.sleep(0.2)
    tg = Gdb(bench.ports["target"], fw("lumiqo1.elf"), ["print/x $sp", "shell sleep 1.2", "detach"])
    if not bench.err.wait_for(r"target: GDB connected")[0]:
        fail("the target's GDB did not connect", bench.all())
    time.sleep(0.2)
    t1, _ = bench.status()
    gw = Gdb(bench.ports["gateway"], fw("ostrel.elf"),
             ["monitor reset halt", "break main", "continue", "print/x $pc", "detach"])
    time.sleep(0.4)
    t2, _ = bench.status()
    if t1 != t2:
        fail(f"virtual time moved while the target's GDB held the bench ({t1} -> {t2})", bench.all())
    tg.check([r"\$1 = 0x2000", r"detached\]"], bench)
    gw.check([r"gateway reset: pc 0x00000200", r"Breakpoint 1, main \(\) at .*main\.cpp", r"\$1 = 0x1000\w+",
              r"detached\]"], bench)
    time.sleep(0.3)
    t3, line = bench.status()
    if not (t3 > t2 and "gateway:flash" in line):
        fail(f"the bench does not run on after both detached: {line}", bench.all())
    bench.finish()


def scenario_watch_update_reattach():
    # A watchpoint on the flasher's page address hits during a real update
    # from halvex over the pty; the update goes on to its end; GDB detaches
    # and attaches again.
    link = f"/tmp/xtg{os.getpid() % 100000}"
    bench = Bench("--gdb", "target:0", "--link", link)
    g = Gdb(bench.ports["target"], fw("lumiqo1.elf"),
            [f"add-symbol-file {fw('sarnet.elf')}", "watch addr", "continue", "continue", "print/x addr",
             "delete", "continue", "print/x $pc", "detach"])
    if not g.out.wait_for(r"Hardware watchpoint 1: addr")[0]:
        fail("gdb did not set the watchpoint", g.out.text() + bench.all())
    time.sleep(0.3)
    h = subprocess.run([HALVEX, "--port", link, "--baud", "19200", "--partition", "2", "--timeout", "10",
                        fw("lumiqo2.hex")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=TIMEOUT)
    if h.returncode != 0:
        fail(f"halvex ended with {h.returncode}", h.stdout + g.out.text() + bench.all())
    g.interrupt()
    g.check([r"Hardware watchpoint 1: addr\s+Old value = 0\s+New value = 268468224",
             r"Hardware watchpoint 1: addr\s+Old value = 268468224\s+New value = 268468480", r"\$1 = 0x10008100",
             r"Program received signal SIGINT", r"\$2 = 0x1000[89ab]\w{3}", r"detached\]"], bench)
    again = Gdb(bench.ports["target"], fw("lumiqo2.elf"), ["print/x $pc", "info symbol $pc", "detach"])
    again.check([r"\$1 = 0x1000[89ab]\w{3}", r"in section \.text", r"detached\]"], bench)
    _, line = bench.status()
    if "target:partition 2" not in line:
        fail("the target does not run the new image: " + line, bench.all())
    bench.finish()
    if os.path.exists(link):
        fail("the bench left its link behind")


def scenario_lockup_stop():
    # A target image that locks up: under GDB that is a stop (SIGSEGV) with the
    # registers as the lock-up left them, the bench held; a reset from GDB and
    # the same lock-up again is a second stop; the detach ends the bench as a
    # lock-up does without GDB (exit 3).
    if not TP:
        fail("the test programs' folder is needed as the last argument")
    bench = Bench("--gdb", "target:0", "--gdb-wait", target=os.path.join(TP, "fail_lockup.hex"))
    g = Gdb(bench.ports["target"], os.path.join(TP, "fail_lockup.elf"),
            ["continue", "print/x $pc", "info registers sp lr pc xpsr", "shell sleep 1", "monitor reset",
             "continue", "print/x $pc", "detach"])
    if not bench.err.wait_for(r"target: core locked up at PC 0x1000\w+; stopped for GDB \(SIGSEGV\)")[0]:
        fail("no stop at the lock-up", g.out.text() + bench.all())
    t1, _ = bench.status()
    time.sleep(0.3)
    t2, line = bench.status()
    if t1 != t2 or "target:LOCKED UP" not in line:
        fail(f"the bench did not hold at the lock-up ({t1} -> {t2}): {line}", bench.all())
    g.check([r"Program received signal SIGSEGV", r"in fault_again", r"\$1 = 0x1000\w+",
             r"^lr\s+0xfffffff9", r"^pc\s+0x1000\w+\s+0x1000\w+ <fault_again", r"^xpsr\s+0x\w+03\s",
             r"target reset: pc 0x00000200", r"Program received signal SIGSEGV", r"\$2 = 0x1000\w+",
             r"detached\]"], bench)
    try:
        code = bench.proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        bench.proc.kill()
        fail("the bench did not end after the detach from a lock-up", bench.all())
    time.sleep(0.05)
    err = bench.err.text()
    if code != 3 or "FAILED (exit 3)" not in err or err.count("stopped for GDB (SIGSEGV)") != 2:
        fail(f"expected two stops, then exit 3 (got {code})", bench.all())


def scenario_attach_to_lockup():
    # A target that locked up while no GDB was attached (its watchdog ends it a
    # minute later): the attach finds the lock-up and reports it as the stop.
    if not TP:
        fail("the test programs' folder is needed as the last argument")
    bench = Bench("--gdb", "target:0", target=os.path.join(TP, "fail_lockup_wdt60.hex"))
    if not bench.err.wait_for(r"target: core locked up at PC 0x1000\w+; the watchdog resets")[0]:
        fail("the target did not lock up", bench.all())
    g = Gdb(bench.ports["target"], os.path.join(TP, "fail_lockup_wdt60.elf"),
            ["info program", "print/x $pc", "info registers lr", "detach"])
    g.check([r"in fault_again", r"It stopped with signal SIGSEGV", r"\$1 = 0x1000\w+", r"^lr\s+0xfffffff9",
             r"detached\]"], bench)
    if not bench.err.wait_for(r"core locked up at PC 0x1000\w+; stopped for GDB \(SIGSEGV\)")[0]:
        fail("the bench did not say it stopped at the lock-up", bench.all())
    bench.say("quit")
    try:
        code = bench.proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        bench.proc.kill()
        fail("the bench did not end after quit", bench.all())
    # 6: the test program is not a provisioning image (warned at the start).
    if code != 6 or "no gaps or errors" not in bench.err.text():
        fail(f"expected the end of a bench with a misplaced image only (6), got {code}", bench.all())


def scenario_load_kill():
    # GDB's load programs lumiqo2 into partition 2 of the target's flash: the
    # kept state shows it (xmc-twin verify), as does GDB's own read-back;
    # kill ends the whole bench.
    state = os.path.join(TP or "/tmp", f"gdb-load-state-{os.getpid()}")
    subprocess.run(["rm", "-rf", state], check=True)
    bench = Bench("--gdb", "target:0", "--gdb-wait", "--state", state)
    g = Gdb(bench.ports["target"], fw("lumiqo2.elf"),
            ["load", "compare-sections", "kill"])
    g.check([r"Loading section \.text", r"Transfer rate", r"Section \.text, range 0x10008000 -- 0x\w+: matched",
             r"\[Inferior 1 \(Remote target\) killed\]"], bench)
    try:
        code = bench.proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        bench.proc.kill()
        fail("the bench did not end after GDB's kill", bench.all())
    err = bench.err.text()
    if code != 0 or "killed from GDB" not in err or "GDB loaded 0x10008000.." not in err:
        fail(f"expected the load and the kill in the bench's messages, exit 0 (got {code})", bench.all())
    v = subprocess.run([TWIN, "verify", "--state", state, fw("lumiqo2.hex")], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    if v.returncode != 0 or not v.stdout.startswith("equal"):
        fail("the kept flash does not hold what GDB loaded", v.stdout)
    subprocess.run(["rm", "-rf", state], check=True)


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    if NAME not in SCENARIOS:
        fail("unknown scenario; known: " + ", ".join(SCENARIOS))
    SCENARIOS[NAME]()
    print(f"ok {NAME}")
