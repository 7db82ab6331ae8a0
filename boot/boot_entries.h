// The start-up stage's entry table at XMC_BOOT_ENTRIES_ADDR (memory_map.h): the verifier the
// stage links, offered to the flasher, which has no room for a second copy. Both are built from
// this tree and provisioned together; a stage without the table (no magic) offers nothing, and
// a flasher on a board with a key then refuses every image.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "memory_map.h"
#include "xmc_crypto/ed25519.h"
#include "xmc_crypto/sha256.h"

inline constexpr uint32_t BOOT_ENTRIES_MAGIC = 0x544E4542u;  // "BENT"

extern "C" {
// A manifest check: manifest_check_board (xmc_crypto/image_check.h) with the board's key page.
struct BootCheckRequest {
  const uint8_t* manifest;  // its 128 bytes
  uint32_t offset;          // where they lie in the partition
  uint32_t floor;
  xmc_crypto::Ed25519Work* work;
  uint8_t* digest;    // gets the manifest's image digest (32 bytes)
  uint32_t stackTop;  // the check runs on this stack (about 1 KB), word-aligned
};

struct BootEntries {
  uint32_t magic;
  // BSL_BOOT_TRIAL (accepted) or the refusal's BslBootReason.
  uint8_t (*checkManifest)(const BootCheckRequest* request);
  void (*sha256Init)(xmc_crypto::Sha256* s);
  void (*sha256Update)(xmc_crypto::Sha256* s, const uint8_t* data, uint32_t length);
  void (*sha256Final)(xmc_crypto::Sha256* s, uint8_t digest[32]);
};
}

// The stage's table, or null when the stage has none.
inline const BootEntries* BootEntryTable() {
  const auto* t = reinterpret_cast<const BootEntries*>(XMC_BOOT_ENTRIES_ADDR);
  return t->magic == BOOT_ENTRIES_MAGIC ? t : nullptr;
}

static_assert(offsetof(BootCheckRequest, stackTop) == 20, "startup_boot.S reads the stack top there");
