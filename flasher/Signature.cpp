// See Signature.h. The check works in SRAM above the flasher's data (XMC_FLASHER_WORK_ADDR),
// which is free while the flasher runs; nothing of it survives a session.
#include "Signature.h"

#include <XMC1300.h>
#include <bsl_image.h>
#include <bsl_manifest.h>
#include <bsl_protocol.h>

#include "boot_entries.h"

namespace {

struct SignWork {
  xmc_crypto::Ed25519Work verify;
  uint8_t manifest[BSL_MANIFEST_LEN];  // the block as checked
  uint8_t digest[BSL_MANIFEST_DIGEST_LEN];
  uint32_t imageLength;  // 0: no manifest accepted in this data phase
};
static_assert(sizeof(SignWork) <= XMC_FLASHER_WORK_SIZE, "the check's memory fits its SRAM area");

SignWork& Work() { return *reinterpret_cast<SignWork*>(XMC_FLASHER_WORK_ADDR); }

const uint8_t* Keys() { return reinterpret_cast<const uint8_t*>(BSL_KEY_PAGE_ADDR); }

}  // namespace

bool SIGN_Required() { return bsl_key_policy(Keys()) != BslKeyPolicy::Open; }

uint8_t SIGN_CheckManifest(const uint8_t* block, uint32_t signedLength) {
  SignWork& w = Work();
  w.imageLength = 0;
  const BootEntries* entries = BootEntryTable();
  if (entries == nullptr) return BSL_ERR_UNKNOWN_KEY;  // a stage without a verifier: nothing new starts
  // The program header's length must be the signed image's, or the record would cover another.
  const int32_t at = bsl_manifest_offset(signedLength);
  if (at < 0 || signedLength != bsl_manifest_signed_length(static_cast<uint32_t>(at))) return BSL_ERR_UNSIGNED;
  const uint8_t* state = bsl_status_current(reinterpret_cast<const uint8_t*>(BSL_STATUS_AREA_ADDR));
  const BootCheckRequest request{block,    static_cast<uint32_t>(at), bsl_status_floor(state),
                                 &w.verify, w.digest,                 XMC_FLASHER_CHECK_STACK_TOP};
  const uint8_t reason = entries->checkManifest(&request);
  if (reason != BSL_BOOT_TRIAL) return bsl_refusal_reply(reason);
  for (uint32_t i = 0; i < BSL_MANIFEST_LEN; ++i) w.manifest[i] = block[i];
  w.imageLength = static_cast<uint32_t>(at);
  entries->sha256Init(&w.verify.imageSha);
  return BSL_ACK;
}

void SIGN_Page(const uint8_t* page, uint32_t offset) {
  SignWork& w = Work();
  if (w.imageLength != 0u && offset < w.imageLength) BootEntryTable()->sha256Update(&w.verify.imageSha, page, BSL_PAGE_LEN);
}

uint8_t SIGN_Finish(uint32_t partitionStart) {
  SignWork& w = Work();
  if (w.imageLength == 0u) return BSL_ERR_UNSIGNED;
  uint8_t digest[BSL_MANIFEST_DIGEST_LEN];
  BootEntryTable()->sha256Final(&w.verify.imageSha, digest);
  bool same = true;
  for (uint32_t i = 0; i < BSL_MANIFEST_DIGEST_LEN; ++i) same = same && digest[i] == w.digest[i];
  // The manifest page as programmed is the one checked (the start-up stage reads that one).
  const uint8_t* m = reinterpret_cast<const uint8_t*>(partitionStart + w.imageLength);
  for (uint32_t i = 0; i < BSL_MANIFEST_LEN; ++i) same = same && m[i] == w.manifest[i];
  return same ? BSL_ACK : BSL_ERR_BAD_SIGNATURE;
}
