// verify-probe: our Ed25519 verifier on the M0 (run on the emulated chip by tests/crypto). The
// test places a request at kRequest in flash and, for an image check, the signed image in
// partition 2; the probe answers through its semihosting exit status:
//   raw signature:  the Ed25519Result
//   signed image:   ImageVerdict * 16 + Ed25519Result
// 255: no request there. Kind 5 (field operations, for the tests): the request holds a count and
// that many (op, a, b) after its first 12 bytes; each result is printed as 64 hex digits and a line
// break through semihosting, most significant first; exit 0. Kind 6 (SHA-256, for the tests): the
// digest of `length` message bytes from the message's byte `skip` (word 3), fed in pieces of
// `piece` bytes (word 4; 0: all at once), printed the same way; exit 0.
#include <stdint.h>

#include "xmc_crypto/image_check.h"

namespace {

// The request (little-endian words): magic, kind (1 raw, 2 image; 3 and 4 the same with the key
// prepared by the host at kPreparedKey, as a board would keep it), length (message bytes, or the
// signed image's length), public key, signature, message.
constexpr uint32_t kRequest = 0x1000E000u;
constexpr uint32_t kPreparedKey = 0x1000E800u;
constexpr uint32_t kRequestMagic = 0x51525056u;  // "VPRQ"
constexpr uint32_t kPartition2 = 0x10008000u;

xmc_crypto::Ed25519Work work;
xmc_crypto::ImageCheck check;  // .bss: 3 KB of the chip's 16 KB, never the 1 KB stack

uint32_t Word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

void Write0(const char* text) {
  register uint32_t r0 __asm("r0") = 0x04;  // SYS_WRITE0
  register const void* r1 __asm("r1") = text;
  __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
}

// Not inlined: its buffers would sit under every verify on the 1 KB stack.
__attribute__((noinline)) void FieldOps(const uint8_t* q) {
  const uint32_t count = Word(q + 8);
  const uint8_t* c = q + 12;
  char line[66];
  for (uint32_t n = 0; n < count; ++n, c += 68) {
    xmc_crypto::Fe a, b, r;
    for (int i = 0; i < 8; ++i) a.v[i] = Word(c + 4 + 4 * i), b.v[i] = Word(c + 36 + 4 * i);
    xmc_crypto::field_op(static_cast<int>(Word(c)), a, b, r);
    for (int i = 0; i < 64; ++i) {
      const uint32_t nibble = (r.v[7 - i / 8] >> (28 - 4 * (i % 8))) & 0xFu;
      line[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    line[64] = '\n';
    line[65] = 0;
    Write0(line);
  }
}

void PrintHex(const uint8_t* bytes, uint32_t n) {
  char line[2 * 32 + 2];
  for (uint32_t i = 0; i < 2 * n; ++i) {
    const uint32_t nibble = (bytes[i / 2] >> (i % 2 ? 0 : 4)) & 0xFu;
    line[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
  line[2 * n] = '\n';
  line[2 * n + 1] = 0;
  Write0(line);
}

// The message's start moved by `skip`: the compression's unaligned path too.
__attribute__((noinline)) void Sha256Op(const uint8_t* q) {
  const uint32_t length = Word(q + 8), skip = Word(q + 12), piece = Word(q + 16);
  const uint8_t* m = q + 108 + skip;
  auto& s = work.imageSha;
  xmc_crypto::sha256_init(s);
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = piece == 0 || length - done < piece ? length - done : piece;
    xmc_crypto::sha256_update(s, m + done, n);
    done += n;
  }
  uint8_t digest[32];
  xmc_crypto::sha256_final(s, digest);
  PrintHex(digest, 32);
}

void Exit(uint32_t status) {
  const uint32_t block[2] = {0x20026u, status};  // ADP_Stopped_ApplicationExit, status
  register uint32_t r0 __asm("r0") = 0x20;       // SYS_EXIT_EXTENDED
  register const void* r1 __asm("r1") = block;
  __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  for (;;) {
  }
}

}  // namespace

int main() {
  const uint8_t* q = reinterpret_cast<const uint8_t*>(kRequest);
  if (Word(q) != kRequestMagic) Exit(255);
  const uint32_t kind = Word(q + 4), length = Word(q + 8);
  const uint8_t* pub = q + 12;
  const uint8_t* sig = q + 44;
  const uint8_t* msg = q + 108;
  const auto& key = *reinterpret_cast<const xmc_crypto::Ed25519Key*>(kPreparedKey);
  if (kind == 5) FieldOps(q), Exit(0);
  if (kind == 6) Sha256Op(q), Exit(0);
  if (kind == 1) Exit(static_cast<uint32_t>(xmc_crypto::ed25519_verify(sig, msg, length, pub, work)));
  if (kind == 3) Exit(static_cast<uint32_t>(xmc_crypto::ed25519_verify_key(sig, msg, length, key, work)));
  const uint8_t* partition = reinterpret_cast<const uint8_t*>(kPartition2);
  if (kind == 4) xmc_crypto::image_check_key(partition, length, key, work, check);
  else xmc_crypto::image_check(partition, length, pub, work, check);
  Exit(static_cast<uint32_t>(check.verdict) * 16u + static_cast<uint32_t>(check.signature));
  return 0;
}
