#!/usr/bin/env python3
"""The end of make test: tests passed/failed per suite, each benchmark goal met or missed,
where the full log is, and the failed tests last. Exit status 1 if a test or a step failed.

  verdict.py build/logs

Reads the steps' logs and status files (scripts/step.sh), ctest's JUnit files and the
`goal:` lines the benchmarks print:
  goal: <name> <figure> <op> <target> met|missed      op: <= >= < >
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

GOAL = re.compile(r"^\s*goal: (\S+) (\S+) (<=|>=|<|>) (\S+) (met|missed)\s*$")
# The runs of make test, in order: (step, build tree, what the suite names are prefixed with).
# ctest-waits is the part of the sanitized suite that mostly waits (label waits), run with more
# jobs than cores; its suites count with ctest-default's.
RUNS = [("ctest-default", "build/default", ""), ("ctest-waits", "build/default", ""),
        ("ctest-sweep", "build/release", "release ")]
TEST_STEPS = [step for step, _, _ in RUNS]
STEPS = ["bootstrap", "configure-firmware", "configure-windows", "configure-default", "configure-release",
         "build-firmware", "build-windows", "build-default", "build-release"] + TEST_STEPS + ["benchmarks-line",
                                                                                             "benchmarks"]
# The benchmarks' logs: those held to wall time on a line ran beside the waiting tests, the rest at
# the end; their goals are listed together, by benchmark.
BENCH_LOGS = ["benchmarks-line.log", "benchmarks.log"]


def suites_of(tree):
    """Test name -> suite: the test's directory under the source (tests/<suite>)."""
    try:
        out = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], capture_output=True,
                             text=True, timeout=120).stdout
        data = json.loads(out)
    except (OSError, ValueError, subprocess.SubprocessError):
        return {}
    files = data.get("backtraceGraph", {}).get("files", [])
    nodes = data.get("backtraceGraph", {}).get("nodes", [])
    root = os.path.abspath(tree)
    src = os.path.dirname(os.path.dirname(root))
    result = {}
    for t in data.get("tests", []):
        where = ""
        for p in t.get("properties", []):
            if p.get("name") == "WORKING_DIRECTORY":
                where = p["value"]
        if not where and "backtrace" in t and t["backtrace"] < len(nodes):
            where = os.path.dirname(files[nodes[t["backtrace"]]["file"]])
        for base in (root, src):
            if where.startswith(base + "/"):
                where = where[len(base) + 1:]
                break
        if where.startswith("tests/"):
            where = where[len("tests/"):]
        result[t["name"]] = where or "other"
    return result


def junit(path):
    """[(name, outcome, output)] with outcome passed, failed or skipped."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    cases = []
    for c in root.iter("testcase"):
        out = c.findtext("system-out") or ""
        if c.find("failure") is not None or c.find("error") is not None or c.get("status") == "fail":
            cases.append((c.get("name"), "failed", out))
        elif c.find("skipped") is not None or c.get("status") in ("notrun", "disabled"):
            cases.append((c.get("name"), "skipped", out))
        else:
            cases.append((c.get("name"), "passed", out))
    return cases


def main():
    logs = sys.argv[1] if len(sys.argv) > 1 else "build/logs"
    bad = False
    lines = ["", "== verdict", "tests:"]
    failed = []
    by_prefix = {}  # prefix -> suite -> counts, in the order of RUNS
    for step, tree, prefix in RUNS:
        cases = junit(os.path.join(logs, step + ".xml"))
        if cases is None:
            lines.append(f"  {prefix or ''}{step}: no results (see {logs}/{step}.log)")
            bad = True
            continue
        suites = suites_of(tree)
        counts = by_prefix.setdefault(prefix, {})
        for name, outcome, out in cases:
            s = prefix + suites.get(name, "other")
            c = counts.setdefault(s, {"passed": 0, "failed": 0, "skipped": 0})
            c[outcome] += 1
            if outcome == "failed":
                failed.append((s, name, out, step))
        if not cases:
            lines.append(f"  {prefix}{step}: no tests ran")
            bad = True
    for counts in by_prefix.values():
        for s in sorted(counts):
            c = counts[s]
            extra = f", {c['skipped']} skipped" if c["skipped"] else ""
            lines.append(f"  {s:<24} {c['passed']:4} passed, {c['failed']:3} failed{extra}")
    bad |= bool(failed)

    lines.append("benchmark goals:")
    goals = 0
    found = []  # (benchmark, line) in the order printed
    for log in BENCH_LOGS:
        try:
            with open(os.path.join(logs, log), errors="replace") as f:
                bench = f.read().splitlines()
        except OSError:
            continue
        current = ""
        for line in bench:
            if line.startswith("== "):
                current = line[3:].strip()
            m = GOAL.match(line)
            if m:
                name, figure, op, target, state = m.groups()
                goals += 1
                found.append((current, f"  {state:<7} {current + ': ' if current else ''}{name} {figure} ({op} {target})"))
            elif line.startswith("(") and "ended with status" in line:
                found.append((current, f"  {line}"))
    lines.extend(text for _, text in sorted(found, key=lambda f: f[0]))  # stable: each one's own order
    if goals == 0:
        lines.append(f"  none found in {logs}/{' or '.join(BENCH_LOGS)}")

    broken = []
    for step in STEPS:
        path = os.path.join(logs, step + ".status")
        if os.path.exists(path) and step not in TEST_STEPS:
            with open(path) as f:
                broken.append(f"{step} (status {f.read().strip()}, log {logs}/{step}.log)")
    if broken:
        bad = True

    # One file with every step's output, in the order they ran.
    full = os.path.join(logs, "make-test.log")
    with open(full, "w") as out:
        for step in STEPS:
            path = os.path.join(logs, step + ".log")
            if os.path.exists(path):
                out.write(f"===== {step}\n")
                with open(path, errors="replace") as f:
                    out.write(f.read())
    lines.append(f"full log: {full} (each step's own: {logs}/<step>.log)")

    for b in broken:
        lines.append(f"FAILED step: {b}")
    if failed:
        lines.append(f"FAILED tests ({len(failed)}):")
        for s, name, out, step in failed[:5]:
            tail = [l for l in out.splitlines() if l.strip()][-12:]
            lines.append(f"--- {name} ({s}); its output ends:")
            lines.extend("    " + l for l in tail)
        for s, name, out, step in failed:
            lines.append(f"  FAILED {name} ({s}, {logs}/{step}.log)")
    lines.append("make test: " + ("FAILED" if bad else "all tests passed"))
    print("\n".join(lines))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
