"""The memory map's build-time checks fire: memory_map_check.cpp (compiled into every image) with
memory_map.h as it is, and with one value moved, the way a careless edit would move it.

Usage: map_check_test.py <arm-none-eabi-g++> <platform include dir> <protocol include dir> [unittest args]"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

CXX = PLATFORM_INC = PROTOCOL_INC = None


def compile_check(header_text):
    """Compiles memory_map_check.cpp against header_text; returns (ok, compiler output)."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "memory_map.h"), "w") as f:
            f.write(header_text)
        src = os.path.join(PLATFORM_INC, "..", "src", "memory_map_check.cpp")
        r = subprocess.run([CXX, "-std=c++17", "-mcpu=cortex-m0", "-mthumb", "-fsyntax-only", "-I" + d,
                            "-I" + PROTOCOL_INC, src], capture_output=True, text=True, timeout=60)
        return r.returncode == 0, r.stderr


def header():
    with open(os.path.join(PLATFORM_INC, "memory_map.h")) as f:
        return f.read()


def moved(text, name, value):
    out, n = re.subn(r"(#define " + name + r" XMC_U32\()[^)]*\)", r"\g<1>" + value + ")", text)
    assert n == 1, name + " not found as an XMC_U32 literal in memory_map.h"
    return out


class MapCheck(unittest.TestCase):
    def test_map_as_it_is_agrees(self):
        ok, err = compile_check(header())
        self.assertTrue(ok, err)

    def test_a_moved_value_fails_the_build(self):
        # value moved, what the error must name
        cases = [
            ("XMC_PARTITION1_BASE", "0x10005000", "partition 1 is not where the map has it"),
            ("XMC_PARTITION2_BASE", "0x10009000", "partition 2 is not where the map has it"),
            ("XMC_PARTITION_SIZE", "0x3000", "partition size differs from the map"),
            ("XMC_STATUS_PAGE_ADDR", "0x1000E000", "status page is not where the map has it"),
            ("XMC_STATUS_PAGE_SIZE", "512", "status page length differs from the map"),
            ("XMC_SRAM_SIZE", "0x8000", "SRAM differs from the map"),
            ("XMC_FLASH_PAGE_SIZE", "128", "a data block is not one flash page"),
            ("XMC_STACK_TOP", "0x20004004", "the image rule refuses the map's stack top"),
            ("XMC_SECTOR_TABLE2_ADDR", "0x1000C080", "sector tables overlap"),
            ("XMC_STATUS_PAGE_ADDR", "0x1000C200", "the status page shares a sector with the tables"),
            ("XMC_FLASHER_STORE_ADDR", "0x1000D100", "status area overlaps the flasher"),
            ("XMC_STATUS_AREA_SIZE", "256", "the status area differs from the map"),
            ("XMC_FLASHER_RUN_ADDR", "0x20003000", "flasher overlaps the boot token"),
            ("XMC_BOOT_TOKEN_ADDR", "0x20003F00", "the start token is not where the map has it"),
        ]
        text = header()
        for name, value, message in cases:
            with self.subTest(name=name, value=value):
                ok, err = compile_check(moved(text, name, value))
                self.assertFalse(ok, "the build accepted " + name + " = " + value)
                self.assertIn(message, err)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    CXX, PLATFORM_INC, PROTOCOL_INC = sys.argv[1:4]
    sys.dont_write_bytecode = True
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
