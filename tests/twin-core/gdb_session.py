#!/usr/bin/env python3
"""gdb-multiarch in batch mode against `xmc-twin run --gdb` on the debuggee test
program: one scenario per run (the name is the last argument), each a GDB
session (or several, for detach and attach again) with the lines it must
print, in order, and what the program must do afterwards.

    gdb_session.py XMC_TWIN GDB DEBUGGEE_ELF SCENARIO
"""
import re
import signal
import subprocess
import sys
import threading
import time

TWIN, GDB, ELF, NAME = sys.argv[1:5]
TIMEOUT = 20  # seconds for any one process; a session takes well under one


class Twin:
    """xmc-twin run with a GDB server on a free port."""

    def __init__(self, wait):
        args = [TWIN, "run", "--elf", ELF, "--gdb", "0"] + (["--gdb-wait"] if wait else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.lock = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()
        m = self.wait_for(self.err, r"listening on 127\.0\.0\.1:(\d+)")
        self.port = int(m.group(1))

    def _pump(self, stream, sink):
        for line in stream:
            with self.lock:
                sink.append(line)
                self.lock.notify_all()

    def wait_for(self, sink, pattern, timeout=5):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in sink:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.lock.wait(0.1):
                    fail(f"xmc-twin never printed /{pattern}/", "".join(self.out + self.err))
                self.lock.wait(min(left, 0.1))

    def finish(self):
        try:
            code = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("xmc-twin did not end after the session", "".join(self.out + self.err))
        time.sleep(0.05)  # the pumps drain
        return code, "".join(self.out), "".join(self.err)


def fail(what, output):
    print(f"FAIL {NAME}: {what}\n----- output -----\n{output}", file=sys.stderr)
    sys.exit(1)


def session(twin, commands, expected, interrupt_after=None, extended=False):
    """One GDB run; `expected` are regular expressions found in order."""
    args = [GDB, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", f"target {'extended-remote' if extended else 'remote'} 127.0.0.1:{twin.port}"]
    for c in commands:
        args += ["-ex", c]
    gdb = subprocess.Popen(args + [ELF], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if interrupt_after:
        # Ctrl-C at the terminal: GDB sends 0x03 to the server.
        twin.wait_for(twin.out, interrupt_after)
        time.sleep(0.2)
        gdb.send_signal(signal.SIGINT)
    try:
        out, _ = gdb.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        gdb.kill()
        fail("gdb did not finish", gdb.communicate()[0])
    pos = 0
    for pattern in expected:
        m = re.compile(pattern, re.M).search(out, pos)
        if not m:
            fail(f"gdb output lacks /{pattern}/ (after offset {pos})", out)
        pos = m.end()
    return out


RELEASE_AND_RUN_TO_EXIT = (["delete", "set var release = 1", "continue"],
                           [r"\[Inferior 1 \(Remote target\) exited normally\]"])


def scenario_break_step_registers():
    twin = Twin(wait=True)
    session(twin,
            ["break main", "continue", "next", "next", "step", "info registers", "print result", "print sum",
             "finish", "print sum"] + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Breakpoint 1, main \(\) at .*debuggee\.c:18", r"^19\s", r"^20\s", r"touch \(v=v@entry=56\)",
             r"^r0\s+0x38\s+56", r"^sp\s+0x2000", r"^pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <touch>", r"^xpsr\s+0x1000000",
             r"^msp\s+0x2000", r"^psp\s+0x0", r"^primask\s+0x0", r"^control\s+0x0", r"\$1 = 55",
             r"No symbol \"sum\" in current context", r"main \(\) at .*debuggee\.c:2[01]",
             r"\$2 = 55"]
            + RELEASE_AND_RUN_TO_EXIT[1])
    return twin, 0, ["result=00000037", "spinning", "released"]


def scenario_watchpoints():
    twin = Twin(wait=True)
    session(twin,
            ["break main", "continue", "watch watched", "rwatch result", "continue", "continue",
             "awatch counter", "delete 2 3", "continue", "print counter"] + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Hardware watchpoint 2: watched", r"Hardware read watchpoint 3: result",
             r"Hardware watchpoint 2: watched\s+Old value = 0\s+New value = 56",
             r"Hardware read watchpoint 3: result\s+Value = 55",
             r"Hardware access \(read/write\) watchpoint 4: counter", r"Hardware access \(read/write\) watchpoint 4: counter",
             r"\$1 = [01]\b"]
            + RELEASE_AND_RUN_TO_EXIT[1])
    return twin, 0, ["released"]


def scenario_hardware_breakpoints():
    twin = Twin(wait=True)
    session(twin,
            ["hbreak square", "continue", "continue", "info breakpoints",
             # four is the limit: a fifth cannot be inserted when GDB resumes
             "hbreak touch", "hbreak main", "hbreak debuggee.c:21", "hbreak debuggee.c:22", "continue",
             "delete 5", "continue"] + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Hardware assisted breakpoint 1 at", r"Breakpoint 1, square \(x=(x@entry=)?1\)", r"Breakpoint 1, square \(x=(x@entry=)?2\)",
             r"1\s+hw breakpoint\s+keep y", r"(Could not insert hardware breakpoint|too many hardware breakpoints)",
             r"Breakpoint 1, square \(x=(x@entry=)?3\)"]
            + RELEASE_AND_RUN_TO_EXIT[1])
    return twin, 0, ["released"]


def scenario_interrupt():
    twin = Twin(wait=True)
    session(twin, ["continue", "print counter > 0", "print $pc"] + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Program received signal SIGINT", r"\$1 = 1", r"\$2 = .*<main"] + RELEASE_AND_RUN_TO_EXIT[1],
            interrupt_after=r"spinning")
    return twin, 0, ["spinning", "released"]


def scenario_monitor_reset():
    twin = Twin(wait=True)
    session(twin,
            ["break square", "continue", "continue", "monitor reset", "continue", "monitor reset halt",
             "maintenance flush register-cache", "print $pc", "info symbol $pc", "monitor bogus", "continue"]
            + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Breakpoint 1, square \(x=(x@entry=)?1\)", r"square \(x=(x@entry=)?2\)", r"reset: pc 0x[0-9a-f]+.*next continue",
             r"Breakpoint 1, square \(x=(x@entry=)?1\)", r"reset: pc 0x[0-9a-f]+.*stopped there; GDB shows the registers of before",
             r"\$1 = .*<Reset_Handler",
             r"Reset_Handler in section", r"unknown monitor command 'bogus'", r"Breakpoint 1, square \(x=(x@entry=)?1\)"]
            + RELEASE_AND_RUN_TO_EXIT[1])
    return twin, 0, ["released"]


def scenario_extended_restart():
    # Under extended-remote a reset is a stop GDB takes: starti (kill, then
    # run) stops on the reset vector with the registers read anew, no flush;
    # the program then starts from the beginning.
    twin = Twin(wait=True)
    session(twin,
            ["break square", "continue", "print $pc", "starti", "print $pc", "info registers pc", "continue"]
            + RELEASE_AND_RUN_TO_EXIT[0],
            [r"Breakpoint 1, square \(x=(x@entry=)?1\)", r"\$1 = .*<square", r"Program stopped\.",
             r"\$2 = .*<Reset_Handler", r"^pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler",
             r"Breakpoint 1, square \(x=(x@entry=)?1\)"]
            + RELEASE_AND_RUN_TO_EXIT[1], extended=True)
    return twin, 0, ["released"]


def scenario_detach_attach():
    twin = Twin(wait=True)
    session(twin, ["break square", "continue", "detach"],
            [r"Breakpoint 1, square \(x=(x@entry=)?1\)", r"\[Inferior 1 \(Remote target\) detached\]"])
    twin.wait_for(twin.out, r"spinning")  # detached, the program runs on
    session(twin, ["print counter > 0", "print result", "detach"], [r"\$1 = 1", r"\$2 = 55", r"detached\]"])
    session(twin, ["print counter > 0", "set var release = 1", "detach"], [r"\$1 = 1", r"detached\]"])
    return twin, 0, ["result=00000037", "spinning", "released"]


def scenario_step_to_exit():
    # The exit comes from a step (the server's thread), not from the embedder's run.
    twin = Twin(wait=True)
    session(twin, ["break main", "continue", "set var release = 1", "break rt_exit", "continue", "stepi 40"],
            [r"Breakpoint 2, rt_exit", r"\[Inferior 1 \(Remote target\) exited normally\]"])
    return twin, 0, ["released"]


def scenario_kill():
    twin = Twin(wait=False)
    twin.wait_for(twin.out, r"spinning")
    session(twin, ["print result", "kill"], [r"\$1 = 55", r"\[Inferior 1 \(Remote target\) killed\]"])
    return twin, 120, ["spinning"]


def scenario_memory_edges():
    # A read that runs off the end of SRAM names the first address that is not
    # there, also when GDB's map lets it ask (a region added past the end).
    twin = Twin(wait=True)
    session(twin,
            ["x/2wx 0x20003ffc", "mem 0x20004000 0x20005000 rw", "x/2wx 0x20003ffc", "x/wx 0xfffffffc", "kill"],
            [r"0x20003ffc:\s+0x[0-9a-f]{8}\s+Cannot access memory at address 0x20004000",
             r"0x20003ffc:\s+0x[0-9a-f]{8}\s+Cannot access memory at address 0x20004000",
             r"Cannot access memory at address 0xfffffffc", r"\[Inferior 1 \(Remote target\) killed\]"])
    return twin, 120, []


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    if NAME not in SCENARIOS:
        fail("unknown scenario; known: " + ", ".join(SCENARIOS), "")
    twin, code, stdout_lines = SCENARIOS[NAME]()
    got, out, err = twin.finish()
    if got != code:
        fail(f"xmc-twin ended with {got}, expected {code}", out + err)
    for line in stdout_lines:
        if line not in out:
            fail(f"the program's output lacks {line!r}", out + err)
    print(f"ok {NAME}")
