"""Layout checks on the built firmware images and provisioning files.

Usage: check_layout.py <firmware bin dir> [unittest args]
Reads <name>.elf/.bin/.hex/.map of every image and the two provisioning HEX files."""

import hashlib
import os
import re
import subprocess
import sys
import unittest
import zlib

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fwimage  # noqa: E402

FW_DIR = None

SRAM = (0x20000000, 0x20004000)
STACK_TOP = 0x20000548
DATA_START = 0x20000548
FLASHER_BASE = 0x20002000
FLASHER_STORE = 0x10012000
FLASHER_STORE_SIZE = 2048   # what an application copies: the flasher's first stage
FLASHER_AREA_SIZE = 0x1800  # the whole flasher, in flash from FLASHER_STORE
VENEER_START, VENEER_END = 0x2000000C, 0x20000144
SYSTEM_CORE_CLOCK = 0x20003FFC
BOOT_CLKCR, BOOT_CGATCLR0 = 0x00010400, 0x00000100

# name: layout, link address, room, carries a veneer block, size of the original build
IMAGES = {
    "ostrel": dict(layout="gateway", base=0x10001000, room=0x3000, veneers=True, original=4188),
    "lumiqo1": dict(layout="app1", base=0x10004000, room=0x4000, veneers=True, original=4648),
    "lumiqo2": dict(layout="app2", base=0x10008000, room=0x4000, veneers=True, original=4648),
    "sarnet": dict(layout="flasher", base=FLASHER_BASE, room=FLASHER_AREA_SIZE, veneers=False, original=1876),
    "boot": dict(layout="boot", base=0x10001000, room=0x3000, veneers=False, original=None),
}
MAIN_IMAGES = ["ostrel", "lumiqo1", "lumiqo2", "sarnet"]

# libgcc members that hold the software division loops.
SOFT_DIVISION = {"_udivsi3.o", "_divsi3.o", "_udivmoddi4.o", "_divdi3.o", "_udivdi3.o", "_aeabi_uldivmod.o",
                 "_aeabi_ldivmod.o", "_dvmd_tls.o", "_umodsi3.o", "_modsi3.o"}


def path(name):
    return os.path.join(FW_DIR, name)


_elf_cache = {}


def elf(name):
    if name not in _elf_cache:
        _elf_cache[name] = fwimage.Elf(path(name + ".elf"))
    return _elf_cache[name]


def binary(name):
    with open(path(name + ".bin"), "rb") as f:
        return f.read()


def words(blob, count, offset=0):
    return [int.from_bytes(blob[offset + 4 * i:offset + 4 * i + 4], "little") for i in range(count)]


class ImagesPresent(unittest.TestCase):
    def test_every_image_and_provisioning_file_exists(self):
        wanted = [n + ext for n in IMAGES for ext in (".elf", ".bin", ".hex", ".map")]
        wanted += ["target-provision.hex", "gateway-provision.hex"]
        missing = [w for w in wanted if not os.path.isfile(path(w))]
        self.assertFalse(missing, f"missing in {FW_DIR}: {', '.join(missing)}. Build the firmware first "
                                  f"(`make firmware`, or `cmake --preset firmware && cmake --build --preset firmware`), "
                                  f"or point XFU_FIRMWARE_DIR at the directory that holds the images.")


class VectorHeader(unittest.TestCase):
    def test_six_header_words(self):
        for name, img in IMAGES.items():
            with self.subTest(image=name):
                e = elf(name)
                w = words(binary(name), 6)
                base = img["base"]
                self.assertEqual(e.sym("__Vectors"), base)
                self.assertEqual(e.sym("Reset_Handler"), base + 0x18, "Reset_Handler must sit right after the header")
                self.assertEqual(w[0], STACK_TOP, "word 0: initial stack top")
                self.assertEqual(w[1], e.sym("Reset_Handler") | 1, "word 1: Reset_Handler, Thumb")
                # Word 2: the confirm marker ("CONF", bsl_image.h) in an application that
                # confirms itself, 0 in every other image.
                self.assertEqual(w[2], 0x464E4F43 if name.startswith("lumiqo") else 0, "word 2")
                self.assertEqual(w[3], e.sym("Default_handler") | 1, "word 3: the default handler, Thumb")
                self.assertEqual(w[4], BOOT_CLKCR, "word 4: boot clock setting")
                self.assertEqual(w[5], BOOT_CGATCLR0, "word 5: MATH clock ungated")


class SectionLayout(unittest.TestCase):
    def test_pieces_follow_each_other(self):
        for name in MAIN_IMAGES:
            img = IMAGES[name]
            with self.subTest(image=name):
                e = elf(name)
                text, data = e.section(".text"), e.section(".data")
                self.assertEqual(text.addr, img["base"])
                self.assertEqual(e.sym("eROData"), text.addr + text.size, "eROData ends code and constants")
                after_ro = e.sym("eROData")
                if img["veneers"]:
                    ven = e.section(".VENEER_Code")
                    self.assertEqual((ven.addr, ven.size), (VENEER_START, VENEER_END - VENEER_START))
                    self.assertEqual(ven.lma, e.sym("eROData"), "veneer block stored at eROData")
                    self.assertEqual((e.sym("VeneerStart"), e.sym("VeneerEnd")), (VENEER_START, VENEER_END))
                    after_ro += ven.size
                else:
                    self.assertIsNone(e.section(".VENEER_Code"), "the flasher installs no veneers")
                self.assertEqual(e.sym("DataLoadAddr"), after_ro)
                self.assertEqual(data.lma, e.sym("DataLoadAddr"))
                self.assertEqual(data.addr, DATA_START)
                self.assertEqual(e.sym("__data_start"), DATA_START)
                self.assertEqual(e.sym("__ram_code_load"), data.lma + data.size, "image ends after its data")
                self.assertEqual(e.sym("__ram_code_size"), 0, "no code copied to SRAM")
                self.assertEqual(e.sym("__bss_start"), DATA_START + data.size)
                self.assertLessEqual(e.sym("__bss_end"), FLASHER_BASE,
                                     "data must stay below 0x20002000, where the flasher is copied")
                self.assertEqual(e.sym("__initial_sp"), STACK_TOP)
                self.assertEqual(e.sym("stack_size"), 1024)
                self.assertLessEqual(e.sym("__initial_sp") - e.sym("stack_size"), STACK_TOP - 1024)
                self.assertGreaterEqual(e.sym("__initial_sp") - e.sym("stack_size"), VENEER_END,
                                        "stack must not reach into the veneer area")

    def test_binary_is_exactly_the_loaded_sections(self):
        for name, img in IMAGES.items():
            with self.subTest(image=name):
                e = elf(name)
                blob = binary(name)
                end = e.sym("__stage2_end") if img["layout"] == "flasher" else e.sym("__ram_code_load")
                self.assertEqual(len(blob), end - img["base"])
                for s in e.loaded():
                    chunk = e.data[s.offset:s.offset + s.size]
                    self.assertEqual(blob[s.lma - img["base"]:s.lma - img["base"] + s.size], chunk, s.name)

    def test_no_code_runs_from_sram_except_veneers_and_flasher(self):
        for name, img in IMAGES.items():
            with self.subTest(image=name):
                for s in elf(name).sections:
                    if not (s.alloc and s.exec and s.size):
                        continue
                    in_sram = SRAM[0] <= s.addr < SRAM[1]
                    if s.name == ".VENEER_Code":
                        continue
                    if img["layout"] == "flasher":
                        self.assertTrue(FLASHER_BASE <= s.addr and s.addr + s.size <= FLASHER_BASE + FLASHER_AREA_SIZE,
                                        f"{s.name} outside the flasher image")
                    else:
                        self.assertFalse(in_sram, f"{s.name} would run from SRAM")

    def test_system_core_clock_in_last_sram_word(self):
        for name in MAIN_IMAGES:
            with self.subTest(image=name):
                e = elf(name)
                if name != "sarnet" or "SystemCoreClock" in e.symbols:
                    self.assertEqual(e.sym("SystemCoreClock"), SYSTEM_CORE_CLOCK)
                    self.assertTrue(e.section(".no_init").nobits, ".no_init must be neither copied nor cleared")

    def test_partition_images_fit_their_partition(self):
        for name in ("lumiqo1", "lumiqo2", "ostrel", "boot"):
            with self.subTest(image=name):
                self.assertLessEqual(len(binary(name)), IMAGES[name]["room"])

    def test_start_up_stage_keeps_no_data(self):
        e = elf("boot")
        for s in e.sections:
            if s.alloc and s.size:
                self.assertFalse(SRAM[0] <= s.addr < SRAM[1], f"boot section {s.name} in SRAM")

    def test_no_software_division(self):
        for name in IMAGES:
            with self.subTest(image=name):
                members = {m.split("(")[-1].rstrip(")") for m in fwimage.archive_members(path(name + ".map"))
                           if m.startswith("libgcc")}
                self.assertFalse(members & SOFT_DIVISION, "libgcc division linked: " + ", ".join(members & SOFT_DIVISION))
                for sym in ("__udivsi3", "__divsi3", "__aeabi_uldivmod", "__aeabi_ldivmod"):
                    self.assertNotIn(sym, elf(name).symbols)

    def test_map_check_compiled_into_every_image(self):
        # The protocol headers are held to memory_map.h only in images that compile memory_map_check.cpp.
        for name in IMAGES:
            with self.subTest(image=name):
                with open(path(name + ".map")) as f:
                    loaded = [line for line in f if line.startswith("LOAD ")]
                self.assertTrue(any(re.search(r"memory_map_check\.cpp\.obj?$", line.rstrip()) for line in loaded),
                                "memory_map_check.cpp not linked: the map is unchecked in this image")


def thumb_calls(blob, base, start, end):
    """(address, target) of every BL in blob[start - base:end - base], decoded as Thumb."""
    out = []
    i = start - base
    while i + 4 <= end - base:
        hw1 = int.from_bytes(blob[i:i + 2], "little")
        hw2 = int.from_bytes(blob[i + 2:i + 4], "little")
        if (hw1 & 0xF800) == 0xF000 and (hw2 & 0xD000) == 0xD000:
            s = (hw1 >> 10) & 1
            j1, j2 = (hw2 >> 13) & 1, (hw2 >> 11) & 1
            imm = (s << 24) | ((1 - (j1 ^ s)) << 23) | ((1 - (j2 ^ s)) << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1)
            if s:
                imm -= 1 << 25
            out.append((base + i, base + i + 4 + imm))
            i += 4
        else:
            i += 2
    return out


class FlasherImage(unittest.TestCase):
    def test_first_stage_is_the_store_and_checks_the_second(self):
        e = elf("sarnet")
        blob = binary("sarnet")
        self.assertLessEqual(len(blob), FLASHER_AREA_SIZE)
        store_end = FLASHER_BASE + FLASHER_STORE_SIZE
        self.assertLessEqual(e.section(".data").lma + e.section(".data").size, store_end - 8,
                             "the first stage (code, constants, data) fits the store before its check")
        self.assertEqual(e.sym("__stage2_start"), store_end)
        self.assertEqual(e.sym("Sarnet_Stage2"), store_end, "the second stage begins with its entry")
        length = int.from_bytes(blob[FLASHER_STORE_SIZE - 8:FLASHER_STORE_SIZE - 4], "little")
        crc = int.from_bytes(blob[FLASHER_STORE_SIZE - 4:FLASHER_STORE_SIZE], "little")
        self.assertEqual(length, len(blob) - FLASHER_STORE_SIZE, "check: the second stage's length")
        self.assertEqual(crc, zlib.crc32(blob[FLASHER_STORE_SIZE:]), "check: the second stage's CRC-32")

    def test_first_stage_calls_the_second_only_through_its_entry(self):
        # Nothing of the second stage may run before the first has checked it.
        e = elf("sarnet")
        calls = thumb_calls(binary("sarnet"), FLASHER_BASE, FLASHER_BASE + 0x18, e.sym("eROData"))
        self.assertTrue(calls, "no calls decoded")
        store_end = FLASHER_BASE + FLASHER_STORE_SIZE
        outside = [(hex(a), hex(t)) for a, t in calls if not (FLASHER_BASE <= t < store_end) and t != store_end]
        self.assertFalse(outside, "first-stage calls into the second stage other than its entry")
        self.assertIn(store_end, [t for _a, t in calls], "the first stage calls the second's entry")

    def test_fits_store_and_data_in_its_window(self):
        e = elf("sarnet")
        self.assertLessEqual(len(binary("sarnet")), FLASHER_AREA_SIZE)
        for sec in (".data", ".bss"):
            s = e.section(sec)
            with self.subTest(section=sec):
                self.assertGreaterEqual(s.addr, DATA_START)
                self.assertLessEqual(s.addr + s.size, FLASHER_BASE)

    def test_header_executes_as_harmless_instructions(self):
        hws = fwimage.header_halfwords(words(binary("sarnet"), 6))
        bad = [f"{hw:#06x}" for hw in hws if not fwimage.thumb_harmless(hw)]
        self.assertFalse(bad, "header halfwords that are not register moves/shifts: " + ", ".join(bad))

    def test_decoder_cases(self):
        cases = [
            # halfword, harmless, what it is
            (0x0548, True, "lsls r0, r1, #21 (stack word low half)"),
            (0x2000, True, "movs r0, #0"),
            (0x2019, True, "movs r0, #0x19 (Reset_Handler word)"),
            (0x0000, True, "movs r0, r0"),
            (0x0400, True, "lsls r0, r0, #16 (CLKCR word)"),
            (0x0001, True, "movs r1, r0"),
            (0x0100, True, "lsls r0, r0, #4 (CGATCLR0 word)"),
            (0x1000, True, "asrs r0, r0, #32"),
            (0x4088, True, "lsls r0, r1"),
            (0x4641, True, "mov r1, r8"),
            (0x4805, False, "ldr r0, [pc, #20]"),
            (0xD001, False, "beq"),
            (0xE000, False, "b"),
            (0x4687, False, "mov pc, r0"),
            (0x4685, False, "mov sp, r0"),
            (0x4700, False, "bx r0"),
            (0x2800, False, "cmp r0, #0"),
            (0x1840, False, "adds r0, r0, r1"),
            (0x3001, False, "adds r0, #1"),
            (0x6000, False, "str r0, [r0]"),
            (0xBD00, False, "pop {pc}"),
            (0xF000, False, "bl (first half)"),
            (0xDF00, False, "svc 0"),
        ]
        for hw, ok, what in cases:
            with self.subTest(what=what):
                self.assertEqual(fwimage.thumb_harmless(hw), ok)

    def test_header_with_default_handler_on_a_load_is_refused(self):
        # A build whose Default_handler word had a low half of 0x4805 (LDR) or 0xD001 (BEQ).
        for bad_default in (0x20004805, 0x2000D001):
            with self.subTest(default=hex(bad_default)):
                hdr = [STACK_TOP, FLASHER_BASE + 0x19, 0, bad_default, BOOT_CLKCR, BOOT_CGATCLR0]
                self.assertFalse(all(fwimage.thumb_harmless(h) for h in fwimage.header_halfwords(hdr)))


PAGE = 256
STATUS_PAGE = 0x1000D000
PARTITION_SIZE = 0x4000
KEY_PAGE = 0x10003F00  # the start-up stage area's last page


def image_header_constant(name, file="bsl_image.h"):
    """A constant of the status records, from bsl_image.h (the one definition)."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "protocol", "include", file)
    with open(header) as f:
        m = re.search(r"\b" + name + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\b", f.read())
    if not m:
        raise KeyError(f"{name} not found in {header}")
    return int(m.group(1), 0)


def manifest_header_constant(name):
    """A constant of the signed-image format, from bsl_manifest.h."""
    return image_header_constant(name, "bsl_manifest.h")


def page_padded(blob):
    """An image as the loader cuts it and as provisioning places it: zero-filled to a whole page."""
    return blob + bytes(-len(blob) % PAGE)


def read_record(page, partition):
    """(length, crc, sequence) of a partition's record in a status page, or None when its check fails."""
    r = page[16 * partition:16 * partition + 16]
    length, crc, seq, check = (int.from_bytes(r[i:i + 4], "little") for i in range(0, 16, 4))
    if check != zlib.crc32(r[:12]) ^ image_header_constant("BSL_RECORD_SALT"):
        return None
    return length, crc, seq


def sector_table(start):
    out = b""
    for i in range(4):
        out += (start + 4096 * i).to_bytes(4, "little") + (4096).to_bytes(4, "little")
    return out + bytes(8)


class Provisioning(unittest.TestCase):
    def test_target_image_holds_exactly_the_flash_areas(self):
        mem = fwimage.read_hex(path("target-provision.hex"))
        status = bytes(mem.get(STATUS_PAGE + i, 0) for i in range(PAGE))
        areas = [
            # name, start, room, expected content from the start
            ("start-up stage", 0x10001000, 0x3000 - PAGE, binary("boot")),  # the key page follows
            ("key page", KEY_PAGE, PAGE, bytes(mem.get(KEY_PAGE + i, 0) for i in range(PAGE))),  # KeyPage below
            ("partition 1", 0x10004000, PARTITION_SIZE, page_padded(binary("lumiqo1"))),
            ("sector table 1", 0x1000C000, 0x100, sector_table(0x10004000)),
            ("sector table 2", 0x1000C100, 0x100, sector_table(0x10008000)),
            ("status page", STATUS_PAGE, PAGE, status),  # content: StatusPage below
            ("flasher", FLASHER_STORE, FLASHER_AREA_SIZE, binary("sarnet")),
        ]
        for name, start, room, content in areas:
            with self.subTest(area=name):
                self.assertLessEqual(len(content), room)
                got = bytes(mem.get(start + i, -1) & 0xFF if (start + i) in mem else 0 for i in range(len(content)))
                self.assertTrue(all((start + i) in mem for i in range(len(content))), f"{name} incomplete")
                self.assertEqual(got, content)
        expected = set()
        for _n, start, _room, content in areas:
            expected.update(range(start, start + len(content)))
        stray = sorted(set(mem) - expected)
        self.assertFalse(stray, f"bytes outside the flash areas, first at {stray[0]:#x}" if stray else "")

    def test_key_page_holds_the_development_key(self):
        # The key as openssl reads it from the build's public key file, its id, and the check;
        # the prepared point is checked against our verifier's decoding in boot_signed_test.
        pem = os.environ.get("XFU_DEV_PUBLIC_KEY", "")
        self.assertTrue(os.path.isfile(pem), f"development public key {pem!r} not found")
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", pem, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        key = der[-32:]
        mem = fwimage.read_hex(path("target-provision.hex"))
        page = bytes(mem[KEY_PAGE + i] for i in range(PAGE))
        self.assertEqual(page[0:4], b"XKEY")
        self.assertEqual(int.from_bytes(page[4:8], "little"), 1, "one key")
        self.assertEqual(page[8:16], hashlib.sha512(key).digest()[:8], "key id")
        self.assertEqual(page[16:48], key)
        self.assertEqual(int.from_bytes(page[252:256], "little"),
                         zlib.crc32(page[:252]) ^ manifest_header_constant("BSL_KEYS_SALT"))
        nokey = fwimage.read_hex(path("target-provision-nokey.hex"))
        self.assertFalse(any(KEY_PAGE + i in nokey for i in range(PAGE)), "the board without a key has no key page")

    def test_status_page_layout(self):
        mem = fwimage.read_hex(path("target-provision.hex"))
        page = bytes(mem[STATUS_PAGE + i] for i in range(PAGE))
        self.assertEqual(page[0], 1, "byte 0: partition 1 in use")
        rec = read_record(page, 1)
        self.assertIsNotNone(rec, "partition 1's record (bytes 16..31) does not check")
        length, crc, seq = rec
        lumiqo1 = binary("lumiqo1")
        self.assertEqual(length, len(page_padded(lumiqo1)), "length: lumiqo1 rounded up to whole pages")
        self.assertLessEqual(length, PARTITION_SIZE)
        flash = bytes(mem[0x10004000 + i] for i in range(length))
        self.assertEqual(crc, zlib.crc32(flash), "CRC-32 of the recorded bytes as they lie in flash")
        self.assertEqual(seq, 1)
        self.assertIsNone(read_record(page, 2), "partition 2 has no record on a fresh target")
        at = image_header_constant("BSL_CONFIRM_OFFSET")
        entry = page[at:at + 16]
        words = [int.from_bytes(entry[i:i + 4], "little") for i in range(0, 16, 4)]
        self.assertEqual(words[3], zlib.crc32(entry[:12]) ^ image_header_constant("BSL_CONFIRM_SALT"),
                         "confirm entry does not check: the provisioned image would start on trial")
        self.assertEqual(words[:3], [1, seq, crc], "confirm entry: partition 1, its record's sequence and CRC")
        seal = image_header_constant("BSL_STATUS_MAGIC_AT")
        magic, sequence, check = (int.from_bytes(page[seal + i:seal + i + 4], "little") for i in (0, 4, 8))
        self.assertEqual(magic, image_header_constant("BSL_STATUS_MAGIC"), "the page is sealed")
        self.assertEqual(sequence, 1, "the first state of the status area")
        self.assertEqual(check, zlib.crc32(page[:seal + 8]) ^ image_header_constant("BSL_STATUS_SALT"))
        rest = page[1:16] + page[32:at] + page[at + 16:seal]
        self.assertEqual(rest, b"\xff" * len(rest), "everything but byte 0, the record, the entry and the seal reads erased")
        self.assertFalse(any(STATUS_PAGE + PAGE + i in mem for i in range(PAGE)), "the second status page is left erased")

    def test_gateway_image_is_ostrel(self):
        mem = fwimage.read_hex(path("gateway-provision.hex"))
        blob = binary("ostrel")
        self.assertEqual(fwimage.ranges(mem), [(0x10001000, 0x10001000 + len(blob))])
        self.assertEqual(bytes(mem[0x10001000 + i] for i in range(len(blob))), blob)

    def test_update_images_cover_their_partition_only(self):
        for name in ("lumiqo1", "lumiqo2"):
            with self.subTest(image=name):
                base = IMAGES[name]["base"]
                for start, end in fwimage.ranges(fwimage.read_hex(path(name + ".hex"))):
                    self.assertGreaterEqual(start, base)
                    self.assertLessEqual(end, base + 0x4000)


def size_table():
    lines = [f"{'image':9} {'layout':8} {'code':>6} {'data':>6} {'bss':>6} {'image':>6} {'original':>8}"]
    for name, img in IMAGES.items():
        e = elf(name)
        code = sum(s.size for s in e.loaded() if s.name != ".data")
        data = e.section(".data").size if e.section(".data") else 0
        bss = e.section(".bss").size if e.section(".bss") else 0
        total = len(binary(name))
        orig = f"{img['original']}" if img["original"] else "-"
        lines.append(f"{name:9} {img['layout']:8} {code:6} {data:6} {bss:6} {total:6} {orig:>8}")
    return "\n".join(lines)


class Sizes(unittest.TestCase):
    def test_print_size_table(self):
        print("\nfirmware sizes in bytes (code includes the veneer block; original = the earlier build):\n"
              + size_table(), file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_layout.py <firmware bin dir> [unittest args]")
    FW_DIR = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "--sizes":
        print(size_table())
        sys.exit(0)
    if not os.path.isdir(FW_DIR) or not any(f.endswith(".elf") for f in os.listdir(FW_DIR)):
        sys.exit(f"no firmware images in {FW_DIR}: build them first (`make firmware`), "
                 f"or set XFU_FIRMWARE_DIR to the directory holding them")
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
