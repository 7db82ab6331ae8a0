// What makes a partition's image startable and trusted: the header rule, the
// image check (CRC-32) and the status page's records. One definition, used by
// the PC loader (before it sends anything), the flasher (before it records a
// partition, and for its running-partition guard), the target's start-up stage
// (which partition it starts) and the emulator's tools.
//
// Freestanding like bsl_protocol.h: <stdint.h>/<stddef.h> only, no statics,
// no library calls, so it compiles into every firmware image unchanged.
#ifndef BSL_IMAGE_H
#define BSL_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "bsl_protocol.h"

// Target SRAM, where an image's initial stack pointer must point.
inline constexpr uint32_t BSL_SRAM_BASE = 0x20000000u;
inline constexpr uint32_t BSL_SRAM_SIZE = 0x4000u;
// Status page: byte 0 names the partition to start (1 or 2); a record per
// partition follows (BslStatusRecord, below).
inline constexpr uint32_t BSL_STATUS_PAGE_ADDR = 0x1000D000u;
inline constexpr uint32_t BSL_STATUS_PAGE_LEN = 256u;

// ---- the header rule -----------------------------------------------------
// An image in the partition from `base` can start when its first word (the
// initial stack pointer) is a word-aligned address inside SRAM, above its base
// (a full-descending stack at the base would push below SRAM), and its second
// word (the reset address) is odd (Thumb) and inside the partition.
constexpr bool bsl_image_start_ok(uint32_t sp, uint32_t reset, uint32_t base) {
  const bool spOk = sp > BSL_SRAM_BASE && sp <= BSL_SRAM_BASE + BSL_SRAM_SIZE && (sp & 3u) == 0u;
  const bool resetOk = (reset & 1u) != 0u && reset >= base && reset < base + BSL_PARTITION_SIZE;
  return spOk && resetOk;
}

constexpr uint32_t bsl_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr void bsl_put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The header rule on the first 8 bytes of an image as they lie in flash.
constexpr bool bsl_image_bytes_start_ok(const uint8_t* image, uint32_t base) {
  return bsl_image_start_ok(bsl_le32(image), bsl_le32(image + 4), base);
}

constexpr uint32_t bsl_partition_start(uint8_t partition) {
  return partition == 1 ? BSL_PARTITION1_START : BSL_PARTITION2_START;
}

// ---- CRC-32 ----------------------------------------------------------------
// The common CRC-32 (IEEE 802.3: reflected polynomial 0xEDB88320, initial
// value and final XOR all ones; zlib's crc32, srec_cat's -crc32-l-e), taken a
// nibble at a time: 64 bytes of table, about 12 ms per 16 KB at 32 MHz.
inline constexpr uint32_t BSL_CRC32_NIBBLE[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
    0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu, 0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
};

inline constexpr uint32_t BSL_CRC32_INIT = 0xFFFFFFFFu;

// Running form: start from BSL_CRC32_INIT, feed any number of pieces, finish
// with bsl_crc32_final.
constexpr uint32_t bsl_crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    crc = (crc >> 4) ^ BSL_CRC32_NIBBLE[crc & 0xFu];
    crc = (crc >> 4) ^ BSL_CRC32_NIBBLE[crc & 0xFu];
  }
  return crc;
}

constexpr uint32_t bsl_crc32_final(uint32_t crc) { return crc ^ 0xFFFFFFFFu; }

constexpr uint32_t bsl_crc32(const uint8_t* data, size_t len) {
  return bsl_crc32_final(bsl_crc32_update(BSL_CRC32_INIT, data, len));
}

// ---- status records --------------------------------------------------------
// Bytes 1..255 of the status page were filler; they now carry one record per
// partition, written at the commit (by the flasher) or by the provisioning
// image. Little-endian, like everything in target memory.
//
//   offset 16 * p (p = 1, 2):  length    bytes from the partition start the CRC covers
//                    + 4:      crc       CRC-32 of those bytes
//                    + 8:      sequence  one more than the highest sequence at the commit
//                    + 12:     check     CRC-32 of the 12 bytes above, XOR BSL_RECORD_SALT
//
// A record whose check does not match (an erased or torn page, a page written
// before records existed) is no record: the start-up stage then keeps the
// header rule alone for that partition.
inline constexpr size_t BSL_RECORD_LEN = 16;
inline constexpr uint32_t BSL_RECORD_SALT = 0x5A4E5452u;  // so an all-zero record never checks

constexpr size_t bsl_record_offset(uint8_t partition) { return BSL_RECORD_LEN * partition; }

struct BslStatusRecord {
  uint32_t length;
  uint32_t crc;
  uint32_t sequence;
};

constexpr uint32_t bsl_record_check(const uint8_t* record) { return bsl_crc32(record, 12) ^ BSL_RECORD_SALT; }

// Reads partition p's record from a status page image; false when there is none.
constexpr bool bsl_record_read(const uint8_t* statusPage, uint8_t partition, BslStatusRecord* out) {
  if (partition != 1 && partition != 2) return false;
  const uint8_t* r = statusPage + bsl_record_offset(partition);
  if (bsl_le32(r + 12) != bsl_record_check(r)) return false;
  const uint32_t length = bsl_le32(r);
  if (length < 8u || length > BSL_PARTITION_SIZE) return false;
  out->length = length;
  out->crc = bsl_le32(r + 4);
  out->sequence = bsl_le32(r + 8);
  return true;
}

constexpr void bsl_record_write(uint8_t* statusPage, uint8_t partition, const BslStatusRecord& rec) {
  uint8_t* r = statusPage + bsl_record_offset(partition);
  bsl_put_le32(r, rec.length);
  bsl_put_le32(r + 4, rec.crc);
  bsl_put_le32(r + 8, rec.sequence);
  bsl_put_le32(r + 12, bsl_record_check(r));
}

// ---- which partition starts ------------------------------------------------
// Partition p (its 16 KB as they lie in flash) is trusted when its header
// passes the rule and, if it has a record, the record's CRC matches the flash.
constexpr bool bsl_partition_trusted(const uint8_t* statusPage, uint8_t partition, const uint8_t* partitionBytes) {
  if (!bsl_image_bytes_start_ok(partitionBytes, bsl_partition_start(partition))) return false;
  BslStatusRecord rec{};
  if (!bsl_record_read(statusPage, partition, &rec)) return true;
  return bsl_crc32(partitionBytes, rec.length) == rec.crc;
}

// The start-up stage's choice: the partition byte 0 names (any other byte
// names 1) if trusted, else the other one if trusted, else 0 (none: the stage
// waits for a debugger or a fresh provisioning).
constexpr uint8_t bsl_boot_choice(const uint8_t* statusPage, const uint8_t* partition1, const uint8_t* partition2) {
  const uint8_t first = statusPage[0] == 2 ? 2 : 1;
  const uint8_t second = first == 1 ? 2 : 1;
  const uint8_t* firstBytes = first == 1 ? partition1 : partition2;
  const uint8_t* secondBytes = first == 1 ? partition2 : partition1;
  if (bsl_partition_trusted(statusPage, first, firstBytes)) return first;
  if (bsl_partition_trusted(statusPage, second, secondBytes)) return second;
  return 0;
}

// ---- the confirm entry: trial start of a newly recorded image ------------------
// A recorded image starts on trial until it confirms itself: the start-up stage
// arms the watchdog, and an image that does not make the confirm call within the
// bound is reset and the other partition starts. The confirm entry follows the
// records (bytes 48..63); only the confirm call writes it:
//
//   offset 48:  partition  1 or 2 (a word)
//        + 4:   sequence   the confirmed record's sequence
//        + 8:   crc        the confirmed record's CRC-32 (ties the entry to that image)
//        + 12:  check      CRC-32 of the 12 bytes above, XOR BSL_CONFIRM_SALT
//
// The flasher's commit fills these bytes with 0xFF and gives the new record a
// sequence above every other: a commit never leaves a confirm entry for the
// record it writes. A partition without a record (provisioned by other means)
// is never on trial.
inline constexpr size_t BSL_CONFIRM_OFFSET = 48;
inline constexpr uint32_t BSL_CONFIRM_SALT = 0x434F4E46u;  // its own salt: a record never checks as an entry

constexpr uint32_t bsl_confirm_check(const uint8_t* entry) { return bsl_crc32(entry, 12) ^ BSL_CONFIRM_SALT; }

// Partition p's record is valid (bsl_record_read without a copy: no zeroed
// struct, which the firmware would fill with a memset it does not link).
constexpr bool bsl_record_valid(const uint8_t* statusPage, uint8_t partition) {
  if (partition != 1 && partition != 2) return false;
  const uint8_t* r = statusPage + bsl_record_offset(partition);
  const uint32_t length = bsl_le32(r);
  return bsl_le32(r + 12) == bsl_record_check(r) && length >= 8u && length <= BSL_PARTITION_SIZE;
}

// Partition p has a record and the confirm entry names it with that record.
constexpr bool bsl_partition_confirmed(const uint8_t* statusPage, uint8_t partition) {
  if (!bsl_record_valid(statusPage, partition)) return false;
  const uint8_t* r = statusPage + bsl_record_offset(partition);
  const uint8_t* e = statusPage + BSL_CONFIRM_OFFSET;
  return bsl_le32(e + 12) == bsl_confirm_check(e) && bsl_le32(e) == partition && bsl_le32(e + 4) == bsl_le32(r + 8) &&
         bsl_le32(e + 8) == bsl_le32(r + 4);
}

// Partition p starts on trial: it has a record that is not confirmed.
constexpr bool bsl_partition_on_trial(const uint8_t* statusPage, uint8_t partition) {
  return bsl_record_valid(statusPage, partition) && !bsl_partition_confirmed(statusPage, partition);
}

// What the start-up stage does after `choice` = bsl_boot_choice(...): start it,
// start it on trial (watchdog armed), or fall back to the other partition
// because the trial ended in a watchdog reset. No flash is written for any.
enum BslTrialAction : uint8_t { BSL_START = 0, BSL_START_ON_TRIAL = 1, BSL_START_OTHER = 2 };

constexpr BslTrialAction bsl_trial_action(const uint8_t* statusPage, uint8_t choice, bool watchdogReset,
                                          bool otherTrusted) {
  if (choice == 0 || !bsl_partition_on_trial(statusPage, choice)) return BSL_START;
  if (watchdogReset && otherTrusted) return BSL_START_OTHER;
  return BSL_START_ON_TRIAL;
}

// The confirm call's page: `page` holds the status page as it lies; true when
// it must be rewritten (byte 0 does not name the running partition, as
// bsl_boot_choice reads it, or its record is not confirmed), and then `page` is
// the page to program. A running partition without a record has nothing to
// confirm: only byte 0 is set.
constexpr bool bsl_confirm_page(uint8_t* page, uint8_t running) {
  const bool hasRecord = bsl_record_valid(page, running);
  const bool named = (page[0] == 2 ? 2 : 1) == running;
  if (named && (!hasRecord || bsl_partition_confirmed(page, running))) return false;
  page[0] = running;
  if (hasRecord) {
    const uint8_t* r = page + bsl_record_offset(running);
    uint8_t* e = page + BSL_CONFIRM_OFFSET;
    bsl_put_le32(e, running);
    bsl_put_le32(e + 4, bsl_le32(r + 8));
    bsl_put_le32(e + 8, bsl_le32(r + 4));
    bsl_put_le32(e + 12, bsl_confirm_check(e));
  }
  return true;
}

// What the flasher leaves in the entry's bytes (0xFF; 0x00 on a chip whose
// erased cells read 0) never checks.
constexpr bool bsl_confirm_filled_checks(uint8_t fill) {
  uint8_t e[16] = {};
  for (uint8_t& b : e) b = fill;
  return bsl_le32(e + 12) == bsl_confirm_check(e);
}
static_assert(!bsl_confirm_filled_checks(0xFF) && !bsl_confirm_filled_checks(0x00), "a filled confirm entry must not check");

#endif  // BSL_IMAGE_H
