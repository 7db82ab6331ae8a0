#!/usr/bin/env python3
"""The manuals as a user reads them: each page renders with man -l without a
warning, has the sections a manual needs and a real NAME line, and names
every option the program's --help lists (xmc-twin: of every subcommand)."""
import argparse
import os
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "RECOVERY", "EXAMPLES", "FILES"]


def render(page):
    env = dict(os.environ, LC_ALL="C", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    p = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env)
    if p.returncode != 0 or p.stderr.strip():
        raise SystemExit(f"FAIL: man -l {page}: rc {p.returncode}: {p.stderr.strip()}")
    text = re.sub(r".\x08", "", p.stdout)  # overstrike bold and underline
    return text


def flat(text):
    # A line broken after a hyphen inside an option, then every run of blanks.
    return re.sub(r"\s+", " ", re.sub(r"-\n\s+", "-", text))


def help_options(argv):
    out = subprocess.run(argv + ["--help"], capture_output=True, text=True).stdout
    opts = set()
    for line in out.splitlines():
        m = re.match(r"^\s{2}((?:-{1,2}[A-Za-z][\w-]*[, ]*)+)", line)
        if m:
            opts.update(re.findall(r"-{1,2}[A-Za-z][\w-]*", m.group(1)))
    return out, opts


def subcommands(out):
    names, inside = [], False
    for line in out.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
            continue
        if inside:
            m = re.match(r"^\s{2}(\w[\w-]*)\s", line)
            if m:
                names.append(m.group(1))
            elif line and not line.startswith(" "):
                break
    return names


def check(page, name, argvs, failures, sections=SECTIONS):
    text = render(page)
    for section in sections:
        if not re.search(rf"^{section}\b", text, re.M):
            failures.append(f"{name}(1): no {section} section")
    m = re.search(r"^NAME\n\s+(.*)$", text, re.M)
    if not m or m.group(1).strip() in (f"{name} - {name}", ""):
        failures.append(f"{name}(1): NAME line is '{m.group(1) if m else ''}'")
    body = flat(text)
    for argv in argvs:
        _, opts = help_options(argv)
        for opt in sorted(opts - {"-h", "--help"}):
            if not re.search(rf"(?<![\w-]){re.escape(opt)}(?![\w-])", body):
                failures.append(f"{name}(1): {' '.join(os.path.basename(a) for a in argv)} option {opt} not in the page")
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--halvex", required=True)
    ap.add_argument("--twin", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--pages", required=True)
    a = ap.parse_args()
    failures = []
    check(os.path.join(a.pages, "halvex.1"), "halvex", [[a.halvex]], failures)
    out, _ = help_options([a.twin])
    subs = subcommands(out)
    if not subs:
        failures.append("xmc-twin --help lists no subcommands")
    text = check(os.path.join(a.pages, "xmc-twin.1"), "xmc-twin", [[a.twin]] + [[a.twin, s] for s in subs], failures)
    for s in subs:
        if not re.search(rf"^\s+{s}$", text, re.M):
            failures.append(f"xmc-twin(1): no section for the subcommand {s}")
    # xmc-image writes nothing to a board: no recovery table.
    image_subs = subcommands(help_options([a.image])[0])
    if not image_subs:
        failures.append("xmc-image --help lists no subcommands")
    check(os.path.join(a.pages, "xmc-image.1"), "xmc-image", [[a.image]] + [[a.image, s] for s in image_subs], failures,
          [s for s in SECTIONS if s != "RECOVERY"])
    for f in failures:
        print("FAIL:", f)
    print(f"man pages: halvex(1), xmc-twin(1) with {len(subs)} subcommands, xmc-image(1): {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
