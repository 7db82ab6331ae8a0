#!/usr/bin/env python3
"""The verifier's firmware build calls nothing it does not define itself: no libgcc helper (a
64-bit multiply or variable shift), no memcpy/memset the compiler made from a loop.
usage: no_library_calls.py NM libxmc_crypto_fw.a"""
import subprocess
import sys

nm, archive = sys.argv[1], sys.argv[2]
defined, undefined = set(), set()
for line in subprocess.run([nm, archive], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 2 and parts[0] == "U":
        undefined.add(parts[1])
    elif len(parts) == 3 and parts[1] in "TtRrDdBbWA":  # A: the kernels' SRAM addresses
        defined.add(parts[2])
missing = sorted(undefined - defined)
if missing:
    sys.exit(f"{archive} calls what it does not define: {', '.join(missing)}")
print(f"{archive}: {len(defined)} symbols, no outside calls")
