"""Fills in the flasher's second-stage check after the link.

Usage: flasher_check.py <objcopy> <image.elf>

The first stage copies the second (everything after the 2 KB store) into SRAM and runs it only
when its CRC-32 matches the check in the store's last 8 bytes (section .stage2_check: length,
then CRC-32, little-endian; the linker wrote the length and a placeholder). This writes the CRC
into the ELF, so that the .hex and .bin made from it afterwards carry it."""

import os
import subprocess
import sys
import tempfile
import zlib

STORE = 0x800  # the store every application copies (memory_map.h: XMC_FLASHER_STORE_SIZE)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    objcopy, elf = sys.argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        blob = os.path.join(tmp, "image.bin")
        check = os.path.join(tmp, "check.bin")
        subprocess.run([objcopy, "-O", "binary", "--gap-fill", "0xff", "-R", ".stage2_check", elf, blob], check=True)
        with open(blob, "rb") as f:
            image = f.read()
        stage2 = image[STORE:]
        if not stage2 or len(stage2) % 4:
            sys.exit(f"flasher_check.py: {elf}: the second stage is {len(stage2)} bytes; expected a whole number of words")
        with open(check, "wb") as f:
            f.write(len(stage2).to_bytes(4, "little") + zlib.crc32(stage2).to_bytes(4, "little"))
        subprocess.run([objcopy, "--update-section", f".stage2_check={check}", elf], check=True)


if __name__ == "__main__":
    main()
