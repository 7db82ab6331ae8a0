#!/usr/bin/env python3
"""xmc-image end to end: keys interchangeable with openssl's, sign/verify/show round trips, and
each way a signed file can be wrong (wrong key, a changed byte of the image, of the signed
manifest, of the signature, a manifest cut short, a file that is no image).
usage: xmc_image_test.py XMC_IMAGE LUMIQO1.hex"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL, IMAGE = sys.argv[1], sys.argv[2]


def run(*args, ok=None):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=60)


def read_hex(path):
    """bytes by address of an Intel HEX file (our own reader, independent of the tool)."""
    data, upper = {}, 0
    with open(path) as f:
        text = f.read()
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        raw = bytes.fromhex(line[1:])
        n, addr, kind = raw[0], raw[1] << 8 | raw[2], raw[3]
        if kind == 0:
            for i in range(n):
                data[upper + addr + i] = raw[4 + i]
        elif kind == 4:
            upper = (raw[4] << 8 | raw[5]) << 16
    return data


def write_hex(path, data):
    lines, upper = [], None
    for a in sorted(data):
        if a >> 16 != upper:
            upper = a >> 16
            rec = bytes([2, 0, 0, 4, upper >> 8, upper & 0xFF])
            lines.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
        rec = bytes([1, (a >> 8) & 0xFF, a & 0xFF, 0, data[a]])
        lines.append(":" + (rec + bytes([-sum(rec) & 0xFF])).hex().upper())
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class XmcImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.key, cls.pub = os.path.join(d, "k.pem"), os.path.join(d, "k.pub.pem")
        code, out = run("keygen", "-k", cls.key, "--public", cls.pub)
        assert code == 0, out
        cls.signed = os.path.join(d, "s.hex")
        code, out = run("sign", "-k", cls.key, "--version", "1.2.3", "--build", "77", "--security-counter", "5",
                        IMAGE, cls.signed)
        assert code == 0, out

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_keys_are_openssls(self):
        self.assertEqual(os.stat(self.key).st_mode & 0o777, 0o600, "private key readable by its owner only")
        r = openssl("pkey", "-in", self.key, "-pubout")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.pub) as f:
            self.assertEqual(r.stdout, f.read(), "openssl derives the same public key")
        self.assertIn("ED25519", openssl("pkey", "-in", self.key, "-noout", "-text").stdout.upper())
        # openssl's key, and its public half, work here.
        theirs, theirs_pub = self.path("o.pem"), self.path("o.pub.pem")
        self.assertEqual(openssl("genpkey", "-algorithm", "ed25519", "-out", theirs).returncode, 0)
        self.assertEqual(openssl("pkey", "-in", theirs, "-pubout", "-out", theirs_pub).returncode, 0)
        out_hex = self.path("o.hex")
        self.assertEqual(run("sign", "-k", theirs, "--version", "0.0.1", "--security-counter", "0", IMAGE, out_hex)[0], 0)
        self.assertEqual(run("verify", "-k", theirs_pub, out_hex)[0], 0)
        # Not an Ed25519 key, a public key to sign with, an existing file for keygen.
        rsa = self.path("rsa.pem")
        self.assertEqual(openssl("genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa).returncode, 0)
        for args, words in ((["sign", "-k", rsa], "not an Ed25519 key"), (["sign", "-k", self.pub], "public key"),):
            code, out = run(*args, "--version", "1.0.0", "--security-counter", "1", IMAGE, self.path("x.hex"))
            self.assertEqual(code, 1, out)
            self.assertIn(words, out)
        code, out = run("keygen", "-k", self.key)
        self.assertEqual(code, 1, out)
        self.assertIn("exists", out)

    def test_round_trip(self):
        for key in (self.key, self.pub):
            code, out = run("verify", "-k", key, self.signed)
            self.assertEqual(code, 0, out)
            self.assertIn("good signature", out)
        code, out = run("show", self.signed)
        self.assertEqual(code, 0, out)
        for words in ("version           1.2.3 build 77", "security counter  5", "matches the image", "0x10004000"):
            self.assertIn(words, out)
        # The image's own bytes are unchanged, padded with zeros to its page, then the manifest page.
        before, after = read_hex(IMAGE), read_hex(self.signed)
        self.assertTrue(all(after[a] == v for a, v in before.items()))
        end = max(after) + 1 - 0x10004000
        self.assertEqual(end % 256, 0)
        self.assertEqual(bytes(after[0x10004000 + end - 256 + i] for i in range(4)), b"XMAN")
        # Signing a signed file is refused.
        code, out = run("sign", "-k", self.key, "--version", "1.2.3", "--security-counter", "5", self.signed, self.path("x.hex"))
        self.assertEqual(code, 1, out)
        self.assertIn("signed already", out)

    def test_what_verify_refuses(self):
        data = read_hex(self.signed)
        end = max(data) + 1
        manifest = end - 256
        other = self.path("other.pem")
        self.assertEqual(run("keygen", "-k", other)[0], 0)

        def changed(at):
            d = dict(data)
            d[at] ^= 0x01
            return d

        cut = {a: v for a, v in data.items() if a < manifest + 100}
        cut20 = {a: v for a, v in data.items() if a < manifest + 20}
        rows = [
            ("wrong key", data, other, "signed with key id"),
            ("image byte", changed(0x10004000 + 100), self.key, "differs from the one signed"),
            ("reset address moved by a page", changed(0x10004000 + 5), self.key, "differs from the one signed"),
            ("security counter", changed(manifest + 16), self.key, "bad signature"),
            ("signed digest", changed(manifest + 40), self.key, "bad signature"),
            ("signature R", changed(manifest + 64), self.key, "bad signature"),
            ("signature S", changed(manifest + 120), self.key, "bad signature"),
            ("magic", changed(manifest), self.key, "not signed"),
            ("format", changed(manifest + 4), self.key, "unknown format"),
            ("image length", changed(manifest + 21), self.key, "does not name its place"),
            ("manifest cut at 100 bytes", cut, self.key, "cut short"),
            ("manifest cut at 20 bytes", cut20, self.key, "does not name its place"),
        ]
        for what, d, key, words in rows:
            with self.subTest(what):
                p = self.path("bad.hex")
                write_hex(p, d)
                code, out = run("verify", "-k", key, p)
                self.assertEqual(code, 1, out)
                self.assertIn(words, out)
        code, out = run("show", IMAGE)
        self.assertEqual(code, 1, out)
        self.assertIn("not signed", out)

    def test_inputs_refused(self):
        big = self.path("big.hex")
        d = read_hex(IMAGE)
        for i in range(0x4000 - 200, 0x4000):
            d[0x10004000 + i] = 0
        write_hex(big, d)
        rows = [
            (["sign", "-k", self.key, "--version", "1.2", "--security-counter", "1", IMAGE, self.path("x.hex")], 1, "MAJOR.MINOR.PATCH"),
            (["sign", "-k", self.key, "--version", "1.2.3", "--security-counter", "1", big, self.path("x.hex")], 1, "no page for the manifest"),
            (["sign", "-k", self.key, "--version", "1.2.3", "--security-counter", "1", self.path("missing.hex"), self.path("x.hex")], 1, "missing.hex"),
            (["verify", "-k", self.path("missing.pem"), self.signed], 1, "cannot open key"),
            (["sign", "-k", self.key, IMAGE, self.path("x.hex")], 2, "--version"),
            (["frobnicate"], 2, ""),
        ]
        for args, want, words in rows:
            with self.subTest(" ".join(args[:2])):
                code, out = run(*args)
                self.assertEqual(code, want, out)
                self.assertIn(words, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
