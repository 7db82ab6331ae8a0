// The start-up stage's entry table at XMC_BOOT_ENTRIES_ADDR (memory_map.h): the verifier the
// stage links, offered to the flasher, which has no room for a second copy. Both are built from
// this tree and provisioned together; a stage without the table (no magic) offers nothing, and
// a flasher on a board with a key then refuses every image.
#pragma once
#include <stdint.h>

#include "memory_map.h"
#include "xmc_crypto/ed25519.h"
#include "xmc_crypto/sha256.h"

inline constexpr uint32_t BOOT_ENTRIES_MAGIC = 0x544E4542u;  // "BENT"

extern "C" {
struct BootEntries {
  uint32_t magic;
  // manifest_check_board (xmc_crypto/image_check.h) with the board's key page: BSL_BOOT_TRIAL
  // (accepted) or the refusal's BslBootReason; `digest` gets the manifest's image digest.
  uint8_t (*checkManifest)(const uint8_t* manifest, uint32_t offset, uint32_t floor, xmc_crypto::Ed25519Work* work,
                           uint8_t digest[32]);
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
