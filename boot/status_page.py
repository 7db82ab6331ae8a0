"""Writes the provisioned status page and the partition image it records.

Usage: status_page.py <bsl_image.h> <partition> <image.bin> <out-partition.bin> <out-status.bin>

<out-partition.bin> is the image zero-filled up to a whole page, as the PC loader cuts it and
the flasher programs it, so the recorded bytes are exactly what lies in flash whatever an
erased cell reads. <out-status.bin> is the 256-byte status page: byte 0 = the partition, its
record (length = the padded size, CRC-32 of those bytes, sequence 1, check), the confirm
entry for that record (a provisioned image is not on trial), the rest 0xFF as an erased page
reads, and the page's seal (magic, sequence 1, check): the first page of the two-page status
area; the second is left erased. The layout's constants are read from bsl_image.h so that
there is one definition; zlib.crc32 is the same CRC-32."""

import re
import sys
import zlib

PAGE = 256


def header_constant(text, name):
    m = re.search(r"\b" + name + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\b", text)
    if not m:
        sys.exit(f"status_page.py: {name} not found in bsl_image.h/bsl_protocol.h; update this script")
    return int(m.group(1), 0)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    header, partition, image, out_partition, out_status = sys.argv[1:]
    partition = int(partition)
    if partition not in (1, 2):
        sys.exit(f"status_page.py: partition must be 1 or 2, not {partition}")
    with open(header) as f:
        text = f.read()
    with open(header.replace("bsl_image.h", "bsl_protocol.h")) as f:
        text += f.read()
    salt = header_constant(text, "BSL_RECORD_SALT")
    record_len = header_constant(text, "BSL_RECORD_LEN")
    page_len = header_constant(text, "BSL_STATUS_PAGE_LEN")
    partition_size = header_constant(text, "BSL_PARTITION_SIZE")
    confirm_salt = header_constant(text, "BSL_CONFIRM_SALT")
    confirm_at = header_constant(text, "BSL_CONFIRM_OFFSET")
    seal_magic = header_constant(text, "BSL_STATUS_MAGIC")
    seal_salt = header_constant(text, "BSL_STATUS_SALT")
    magic_at = header_constant(text, "BSL_STATUS_MAGIC_AT")
    sequence_at = header_constant(text, "BSL_STATUS_SEQUENCE_AT")
    check_at = header_constant(text, "BSL_STATUS_CHECK_AT")

    with open(image, "rb") as f:
        data = f.read()
    length = -(-len(data) // PAGE) * PAGE
    if not 8 <= length <= partition_size:
        sys.exit(f"status_page.py: {image} is {len(data)} bytes; a partition image is 8..{partition_size}")
    data += bytes(length - len(data))

    crc = zlib.crc32(data)
    record = b"".join(v.to_bytes(4, "little") for v in (length, crc, 1))
    record += (zlib.crc32(record) ^ salt).to_bytes(4, "little")
    confirm = b"".join(v.to_bytes(4, "little") for v in (partition, 1, crc))
    confirm += (zlib.crc32(confirm) ^ confirm_salt).to_bytes(4, "little")
    page = bytearray(b"\xff" * page_len)
    page[0] = partition
    page[record_len * partition:record_len * (partition + 1)] = record
    page[confirm_at:confirm_at + len(confirm)] = confirm
    page[magic_at:magic_at + 4] = seal_magic.to_bytes(4, "little")
    page[sequence_at:sequence_at + 4] = (1).to_bytes(4, "little")
    page[check_at:check_at + 4] = (zlib.crc32(bytes(page[:check_at])) ^ seal_salt).to_bytes(4, "little")

    with open(out_partition, "wb") as f:
        f.write(data)
    with open(out_status, "wb") as f:
        f.write(page)


if __name__ == "__main__":
    main()
