// Signed images on a board with a key (second stage): the manifest block checked before the
// partition is erased, the pages' SHA-256 as they come, the digest and the manifest page
// checked before the record is written. The verifier is the start-up stage's (boot_entries.h).
#pragma once
#include <stdint.h>

// The board has a key page (bsl_manifest.h): only signed images are taken.
bool SIGN_Required();
// The manifest block in DataFlash for a program header of `signedLength`: BSL_ACK when it is
// genuine, its key the board's and its counter not below the floor (the partition may be
// erased now), else the refusal's reply (bsl_protocol.h).
uint8_t SIGN_CheckManifest(const uint8_t* block, uint32_t signedLength);
// A programmed page at `offset` from the partition start.
void SIGN_Page(const uint8_t* page, uint32_t offset);
// After the last page: BSL_ACK when the pages are the signed image, else BSL_ERR_BAD_SIGNATURE.
uint8_t SIGN_Finish(uint32_t partitionStart);
