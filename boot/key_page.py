"""Writes the key page: the public keys a provisioned start-up stage starts new images for.

Usage: key_page.py <bsl_manifest.h> <out-keys.bin> <public-key.pem>...

One or two Ed25519 public keys (PEM, as `openssl pkey -pubout` and `xmc-image keygen --public`
write them; a private key's PEM is refused: it never belongs in the build's inputs). Each entry
is the key id (the first 8 bytes of SHA-512 of the 32-byte key) and the key prepared for the
verifier: its encoding, then x and y of the decoded point (RFC 8032 5.1.3), 32 bytes
little-endian each. The page's layout and constants are read from bsl_manifest.h, its CRC-32 is
zlib's."""

import base64
import hashlib
import re
import sys
import zlib

PAGE = 256
P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
# DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410): the 32 key bytes follow.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def constant(text, name):
    m = re.search(r"\b" + name + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\b", text)
    if not m:
        sys.exit(f"key_page.py: {name} not found in bsl_manifest.h; update this script")
    return int(m.group(1), 0)


def read_public_key(path):
    with open(path) as f:
        text = f.read()
    if "PRIVATE KEY" in text:
        sys.exit(f"key_page.py: {path} is a private key; give its public half (openssl pkey -in KEY -pubout)")
    m = re.search(r"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", text, re.S)
    if not m:
        sys.exit(f"key_page.py: {path} holds no PEM public key")
    der = base64.b64decode("".join(m.group(1).split()))
    if len(der) != 44 or not der.startswith(SPKI_PREFIX):
        sys.exit(f"key_page.py: {path} is not an Ed25519 public key")
    return der[12:]


def decode_point(key, path):
    y = int.from_bytes(key, "little") & ((1 << 255) - 1)
    sign = key[31] >> 7
    if y >= P:
        sys.exit(f"key_page.py: {path}: the key's encoding is not canonical")
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P or (x == 0 and sign):
        sys.exit(f"key_page.py: {path}: the key is not a point of the curve")
    if x & 1 != sign:
        x = P - x
    return x, y


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    header, out, keys = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(header) as f:
        text = f.read()
    most = constant(text, "BSL_KEYS_MAX")
    if len(keys) > most:
        sys.exit(f"key_page.py: {len(keys)} keys; a board holds at most {most}")
    first = constant(text, "BSL_KEYS_FIRST_AT")
    entry = constant(text, "BSL_MANIFEST_KEY_ID_LEN") + constant(text, "BSL_KEY_PREPARED_LEN")
    check_at = constant(text, "BSL_KEYS_CHECK_AT")
    page = bytearray(b"\xff" * PAGE)
    page[0:4] = constant(text, "BSL_KEYS_MAGIC").to_bytes(4, "little")
    count_at = constant(text, "BSL_KEYS_COUNT_AT")
    page[count_at:count_at + 4] = len(keys).to_bytes(4, "little")
    for i, path in enumerate(keys):
        key = read_public_key(path)
        x, y = decode_point(key, path)
        at = first + i * entry
        page[at:at + entry] = (hashlib.sha512(key).digest()[:8] + key + x.to_bytes(32, "little") +
                               y.to_bytes(32, "little"))
    check = zlib.crc32(bytes(page[:check_at])) ^ constant(text, "BSL_KEYS_SALT")
    page[check_at:check_at + 4] = check.to_bytes(4, "little")
    with open(out, "wb") as f:
        f.write(page)


if __name__ == "__main__":
    main()
