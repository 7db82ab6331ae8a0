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

// ---- the confirm marker ------------------------------------------------------
// An image built to confirm itself (TRIAL_Confirm) says so in header word 2, which the
// chip's boot ROM leaves alone (0 in an image built to the classic contract). Only a
// marked image starts on trial: one that does not confirm itself starts as it always
// did, and a hang is then not reverted.
inline constexpr size_t BSL_CONFIRM_MARK_AT = 8;
inline constexpr uint32_t BSL_CONFIRM_MARK = 0x464E4F43u;  // "CONF"

constexpr bool bsl_image_confirms(const uint8_t* image) {
  return (static_cast<uint32_t>(image[BSL_CONFIRM_MARK_AT]) | static_cast<uint32_t>(image[BSL_CONFIRM_MARK_AT + 1]) << 8 |
          static_cast<uint32_t>(image[BSL_CONFIRM_MARK_AT + 2]) << 16 |
          static_cast<uint32_t>(image[BSL_CONFIRM_MARK_AT + 3]) << 24) == BSL_CONFIRM_MARK;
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
// A status page (the state the start-up stage decides on) carries byte 0, the
// partition to start (1 or 2), and one record per partition, written at the
// commit (by the flasher) or by the provisioning image. Little-endian, like
// everything in target memory.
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
inline constexpr size_t BSL_RECORD_LENGTH_AT = 0;
inline constexpr size_t BSL_RECORD_CRC_AT = 4;
inline constexpr size_t BSL_RECORD_SEQUENCE_AT = 8;
inline constexpr size_t BSL_RECORD_CHECK_AT = 12;
inline constexpr uint32_t BSL_RECORD_SALT = 0x5A4E5452u;  // so an all-zero record never checks

constexpr size_t bsl_record_offset(uint8_t partition) { return BSL_RECORD_LEN * partition; }

struct BslStatusRecord {
  uint32_t length;
  uint32_t crc;
  uint32_t sequence;
};

constexpr uint32_t bsl_record_check(const uint8_t* record) {
  return bsl_crc32(record, BSL_RECORD_CHECK_AT) ^ BSL_RECORD_SALT;
}

// Partition p's record is valid (no copy: no zeroed struct, which the firmware
// would fill with a memset it does not link).
constexpr bool bsl_record_valid(const uint8_t* statusPage, uint8_t partition) {
  if (partition != 1 && partition != 2) return false;
  const uint8_t* r = statusPage + bsl_record_offset(partition);
  const uint32_t length = bsl_le32(r + BSL_RECORD_LENGTH_AT);
  return bsl_le32(r + BSL_RECORD_CHECK_AT) == bsl_record_check(r) && length >= 8u && length <= BSL_PARTITION_SIZE;
}

// A field of partition p's record (valid or not: ask bsl_record_valid first).
constexpr uint32_t bsl_record_field(const uint8_t* statusPage, uint8_t partition, size_t field) {
  return bsl_le32(statusPage + bsl_record_offset(partition) + field);
}

// Reads partition p's record from a status page image; false when there is none.
constexpr bool bsl_record_read(const uint8_t* statusPage, uint8_t partition, BslStatusRecord* out) {
  if (!bsl_record_valid(statusPage, partition)) return false;
  out->length = bsl_record_field(statusPage, partition, BSL_RECORD_LENGTH_AT);
  out->crc = bsl_record_field(statusPage, partition, BSL_RECORD_CRC_AT);
  out->sequence = bsl_record_field(statusPage, partition, BSL_RECORD_SEQUENCE_AT);
  return true;
}

constexpr void bsl_record_write(uint8_t* statusPage, uint8_t partition, const BslStatusRecord& rec) {
  uint8_t* r = statusPage + bsl_record_offset(partition);
  bsl_put_le32(r + BSL_RECORD_LENGTH_AT, rec.length);
  bsl_put_le32(r + BSL_RECORD_CRC_AT, rec.crc);
  bsl_put_le32(r + BSL_RECORD_SEQUENCE_AT, rec.sequence);
  bsl_put_le32(r + BSL_RECORD_CHECK_AT, bsl_record_check(r));
}

// ---- the status area: two pages written in turn ------------------------------
// Any write of a page may be cut, and a page rewrite passes through an erase, so
// the state lives in two pages (BSL_STATUS_AREA_ADDR and the page after it). A
// page in the current form ends in a seal: magic, the page's sequence (one more
// than the other page's at its write) and a check over everything before it.
// The state is the sealed page with the higher sequence; every write goes to the
// other page, so a cut costs at most the step being written, never the state.
// A board whose first page is in the classic form (no seal: written by an older
// flasher or provisioning; byte 0 and perhaps records) reads that page while no
// sealed page exists, and moves to the current form at its next write (to the
// second page, leaving the classic page whole until a sealed one exists).
//
//   offset 244:  magic     BSL_STATUS_MAGIC
//          248:  sequence  of this page's write
//          252:  check     CRC-32 of bytes 0..251, XOR BSL_STATUS_SALT
inline constexpr uint32_t BSL_STATUS_AREA_ADDR = BSL_STATUS_PAGE_ADDR;
inline constexpr uint32_t BSL_STATUS_PAGES = 2;
inline constexpr uint32_t BSL_STATUS_AREA_LEN = BSL_STATUS_PAGES * BSL_STATUS_PAGE_LEN;
inline constexpr size_t BSL_STATUS_MAGIC_AT = 244;
inline constexpr size_t BSL_STATUS_SEQUENCE_AT = 248;
inline constexpr size_t BSL_STATUS_CHECK_AT = 252;
inline constexpr uint32_t BSL_STATUS_MAGIC = 0x32505358u;  // "XSP2"
inline constexpr uint32_t BSL_STATUS_SALT = 0x53544154u;

constexpr uint32_t bsl_status_check(const uint8_t* page) {
  return bsl_crc32(page, BSL_STATUS_CHECK_AT) ^ BSL_STATUS_SALT;
}

constexpr bool bsl_status_sealed(const uint8_t* page) {
  return bsl_le32(page + BSL_STATUS_MAGIC_AT) == BSL_STATUS_MAGIC &&
         bsl_le32(page + BSL_STATUS_CHECK_AT) == bsl_status_check(page);
}

// A page's sequence; 0 for a classic or damaged page.
constexpr uint32_t bsl_status_sequence(const uint8_t* page) {
  return bsl_status_sealed(page) ? bsl_le32(page + BSL_STATUS_SEQUENCE_AT) : 0u;
}

// Which page of the area (0 or 1) holds the state: the sealed one with the
// higher sequence (the first on a tie, which no writer makes), else the first
// page as it lies (classic form, or nothing valid at all).
constexpr unsigned bsl_status_current_index(const uint8_t* area) {
  const bool a = bsl_status_sealed(area), b = bsl_status_sealed(area + BSL_STATUS_PAGE_LEN);
  if (a && b) return bsl_le32(area + BSL_STATUS_PAGE_LEN + BSL_STATUS_SEQUENCE_AT) > bsl_le32(area + BSL_STATUS_SEQUENCE_AT) ? 1u : 0u;
  return b ? 1u : 0u;
}

constexpr const uint8_t* bsl_status_current(const uint8_t* area) {
  return area + BSL_STATUS_PAGE_LEN * bsl_status_current_index(area);
}

// The page a write must go to: never the one holding the state.
constexpr unsigned bsl_status_next_index(const uint8_t* area) { return 1u - bsl_status_current_index(area); }

// Seals `page` as the state after the area's current one.
constexpr void bsl_status_seal(uint8_t* page, const uint8_t* area) {
  bsl_put_le32(page + BSL_STATUS_MAGIC_AT, BSL_STATUS_MAGIC);
  bsl_put_le32(page + BSL_STATUS_SEQUENCE_AT, bsl_status_sequence(bsl_status_current(area)) + 1u);
  bsl_put_le32(page + BSL_STATUS_CHECK_AT, bsl_status_check(page));
}

// ---- which partition starts ------------------------------------------------
// Partition p (its 16 KB as they lie in flash) is trusted when its header
// passes the rule and, if it has a record, the record's CRC matches the flash.
constexpr bool bsl_partition_trusted(const uint8_t* statusPage, uint8_t partition, const uint8_t* partitionBytes) {
  if (!bsl_image_bytes_start_ok(partitionBytes, bsl_partition_start(partition))) return false;
  if (!bsl_record_valid(statusPage, partition)) return true;
  return bsl_crc32(partitionBytes, bsl_record_field(statusPage, partition, BSL_RECORD_LENGTH_AT)) ==
         bsl_record_field(statusPage, partition, BSL_RECORD_CRC_AT);
}

// The partition byte 0 names (any other byte names 1).
constexpr uint8_t bsl_named_partition(const uint8_t* statusPage) { return statusPage[0] == 2 ? 2 : 1; }

// The start-up stage's first choice: the partition byte 0 names if trusted,
// else the other one if trusted, else 0 (none: the stage waits for a debugger
// or a fresh provisioning).
constexpr uint8_t bsl_boot_choice(const uint8_t* statusPage, const uint8_t* partition1, const uint8_t* partition2) {
  const uint8_t first = bsl_named_partition(statusPage);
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
// bound, or whose chip is reset for any other reason than a power-on before it
// does, has failed its trial: the other partition starts. The confirm entry
// follows the records (bytes 48..63); only the confirm call writes it:
//
//   offset 48:  partition  1 or 2 (a word)
//        + 4:   sequence   the confirmed record's sequence
//        + 8:   crc        the confirmed record's CRC-32 (ties the entry to that image)
//        + 12:  check      CRC-32 of the 12 bytes above, XOR BSL_CONFIRM_SALT
//
// The flasher's commit keeps an entry that names the other partition (so the
// image a failed trial falls back to stays confirmed), fills it with 0xFF
// otherwise, and gives the new record a sequence above every other: a commit
// never leaves a confirm entry for the record it writes. A partition without a
// record (provisioned by other means) is never on trial.
inline constexpr size_t BSL_CONFIRM_OFFSET = 48;
inline constexpr size_t BSL_CONFIRM_PARTITION_AT = 0;
inline constexpr size_t BSL_CONFIRM_SEQUENCE_AT = 4;
inline constexpr size_t BSL_CONFIRM_CRC_AT = 8;
inline constexpr size_t BSL_CONFIRM_CHECK_AT = 12;
inline constexpr uint32_t BSL_CONFIRM_SALT = 0x434F4E46u;  // its own salt: a record never checks as an entry

constexpr uint32_t bsl_confirm_check(const uint8_t* entry) {
  return bsl_crc32(entry, BSL_CONFIRM_CHECK_AT) ^ BSL_CONFIRM_SALT;
}

// Partition p has a record and the confirm entry names it with that record.
constexpr bool bsl_partition_confirmed(const uint8_t* statusPage, uint8_t partition) {
  if (!bsl_record_valid(statusPage, partition)) return false;
  const uint8_t* e = statusPage + BSL_CONFIRM_OFFSET;
  return bsl_le32(e + BSL_CONFIRM_CHECK_AT) == bsl_confirm_check(e) && bsl_le32(e + BSL_CONFIRM_PARTITION_AT) == partition &&
         bsl_le32(e + BSL_CONFIRM_SEQUENCE_AT) == bsl_record_field(statusPage, partition, BSL_RECORD_SEQUENCE_AT) &&
         bsl_le32(e + BSL_CONFIRM_CRC_AT) == bsl_record_field(statusPage, partition, BSL_RECORD_CRC_AT);
}

// Partition p starts on trial: it has a record that is not confirmed.
constexpr bool bsl_partition_on_trial(const uint8_t* statusPage, uint8_t partition) {
  return bsl_record_valid(statusPage, partition) && !bsl_partition_confirmed(statusPage, partition);
}

// A recorded partition starts on trial: its record is not confirmed and its image is
// marked as one that confirms itself.
constexpr bool bsl_partition_starts_on_trial(const uint8_t* statusPage, uint8_t partition, const uint8_t* partitionBytes) {
  return bsl_partition_on_trial(statusPage, partition) && bsl_image_confirms(partitionBytes);
}

// ---- the start token: "this record was just committed" -----------------------
// The trial of a new record may start only once per power-on: after the commit,
// or after a power-on. The flasher leaves this token in SRAM (BSL_TOKEN_ADDR)
// just before its restart; the start-up stage reads it, clears it, and starts
// the named record's trial only when the token names it. Any other reset of a
// chip whose chosen image is on trial (watchdog, lock-up, software reset, the
// reset pin) ends that trial. Neither side writes flash for it.
//
//   offset 0:  magic     BSL_TOKEN_MAGIC
//          4:  partition
//          8:  sequence  of the committed record
//          12: check     CRC-32 of bytes 0..11, XOR BSL_TOKEN_SALT
inline constexpr uint32_t BSL_TOKEN_ADDR = 0x20003FE0u;
inline constexpr size_t BSL_TOKEN_LEN = 16;
inline constexpr uint32_t BSL_TOKEN_MAGIC = 0x4E595254u;  // "TRYN"
inline constexpr uint32_t BSL_TOKEN_SALT = 0x544F4B4Eu;

constexpr void bsl_token_write(uint8_t* token, uint8_t partition, uint32_t sequence) {
  bsl_put_le32(token, BSL_TOKEN_MAGIC);
  bsl_put_le32(token + 4, partition);
  bsl_put_le32(token + 8, sequence);
  bsl_put_le32(token + 12, bsl_crc32(token, 12) ^ BSL_TOKEN_SALT);
}

// The token is whole and names partition p with the record it has in `statusPage`.
constexpr bool bsl_token_names(const uint8_t* token, const uint8_t* statusPage, uint8_t partition) {
  return bsl_le32(token) == BSL_TOKEN_MAGIC && bsl_le32(token + 12) == (bsl_crc32(token, 12) ^ BSL_TOKEN_SALT) &&
         bsl_le32(token + 4) == partition && bsl_record_valid(statusPage, partition) &&
         bsl_le32(token + 8) == bsl_record_field(statusPage, partition, BSL_RECORD_SEQUENCE_AT);
}

// ---- the start-up stage's decision -------------------------------------------
// One table, in this order, over the state page, both partitions, the reset
// cause and the token (c = bsl_boot_choice, o = the other partition):
//   c none                                          -> start nothing
//   c confirmed or without a record                 -> start c
//   c on trial, after a power-on or with its token  -> start c on trial (watchdog armed)
//   c on trial otherwise (its trial failed), o trusted -> start o, no watchdog
//   c on trial otherwise, o not trusted             -> start c on trial (nothing else can run)
// No flash is written for any of them: the fallback's own confirm call makes a
// revert durable, and until then each power-on gives the new image one more trial.
// Why the stage started what it started (the report's reason; one list for the stage,
// the flasher's query and the PC tools).
enum BslBootReason : uint8_t {
  BSL_BOOT_NAMED = 1,          // the partition the state names: confirmed, or needs no confirm
  BSL_BOOT_TRIAL = 2,          // the named partition on trial (after its commit or a power-on)
  BSL_BOOT_NAMED_HEADER = 3,   // the named partition's header fails the image rule: the other
  BSL_BOOT_NAMED_CRC = 4,      // the named partition's CRC-32 does not match its record: the other
  BSL_BOOT_TRIAL_FAILED = 5,   // the named partition's trial ended before its confirm: the other
  BSL_BOOT_TRIAL_AGAIN = 6,    // that trial ended, but nothing else is trusted: on trial again
  BSL_BOOT_NOTHING = 7,        // neither partition can start: the stage waits
  // Reserved for the signature checks.
  BSL_BOOT_UNSIGNED = 16,
  BSL_BOOT_UNKNOWN_KEY = 17,
  BSL_BOOT_BAD_SIGNATURE = 18,
  BSL_BOOT_BELOW_FLOOR = 19,
};

// A reason that refuses a new image for its signature or counter.
constexpr bool bsl_boot_reason_refuses(uint8_t reason) {
  return reason >= BSL_BOOT_UNSIGNED && reason <= BSL_BOOT_BELOW_FLOOR;
}

// The flasher's reply for a refusal reason (bsl_protocol.h), and back.
constexpr uint8_t bsl_refusal_reply(uint8_t reason) {
  return static_cast<uint8_t>(BSL_ERR_UNSIGNED + (reason - BSL_BOOT_UNSIGNED));
}
constexpr uint8_t bsl_reply_reason(uint8_t reply) {
  return static_cast<uint8_t>(BSL_BOOT_UNSIGNED + (reply - BSL_ERR_UNSIGNED));
}
static_assert(bsl_refusal_reply(BSL_BOOT_UNKNOWN_KEY) == BSL_ERR_UNKNOWN_KEY &&
                  bsl_refusal_reply(BSL_BOOT_BAD_SIGNATURE) == BSL_ERR_BAD_SIGNATURE &&
                  bsl_refusal_reply(BSL_BOOT_BELOW_FLOOR) == BSL_ERR_BELOW_FLOOR,
              "one order for the reasons and the replies");

// The reason in words, for the PC tools.
constexpr const char* bsl_boot_reason_text(uint8_t reason) {
  switch (reason) {
    case BSL_BOOT_NAMED: return "the status page names it and it checks";
    case BSL_BOOT_TRIAL: return "the status page names it; on trial until it confirms itself";
    case BSL_BOOT_NAMED_HEADER: return "the partition the status page names fails the image rule";
    case BSL_BOOT_NAMED_CRC: return "the partition the status page names does not match its record's CRC-32";
    case BSL_BOOT_TRIAL_FAILED: return "the named partition's trial ended before it confirmed itself (reverted)";
    case BSL_BOOT_TRIAL_AGAIN: return "the named partition's trial ended, but nothing else can start: on trial again";
    case BSL_BOOT_NOTHING: return "no partition holds an image that can start";
    case BSL_BOOT_UNSIGNED: return "the new image is not signed (no whole manifest)";
    case BSL_BOOT_UNKNOWN_KEY: return "the new image is signed by a key the board does not hold";
    case BSL_BOOT_BAD_SIGNATURE: return "the new image's signature or digest does not check";
    case BSL_BOOT_BELOW_FLOOR: return "the new image's security counter is below the board's rollback floor";
    default: return "a reason this program does not know";
  }
}

struct BslBootStart {
  uint8_t partition;  // 0: none
  bool onTrial;       // arm the watchdog
  uint8_t reason;     // BslBootReason
};

constexpr bool bsl_header_ok(uint8_t partition, const uint8_t* partitionBytes) {
  return bsl_image_bytes_start_ok(partitionBytes, bsl_partition_start(partition));
}

// The decision on the records, the headers, the marker, the reset and the token alone.
constexpr BslBootStart bsl_boot_start_unchecked(const uint8_t* statusPage, const uint8_t* partition1,
                                                const uint8_t* partition2, bool powerOn, const uint8_t* token) {
  const uint8_t c = bsl_boot_choice(statusPage, partition1, partition2);
  if (c == 0) return {0, false, BSL_BOOT_NOTHING};
  const uint8_t named = bsl_named_partition(statusPage);
  const uint8_t why = c == named ? BSL_BOOT_NAMED
                      : bsl_header_ok(named, named == 1 ? partition1 : partition2) ? BSL_BOOT_NAMED_CRC
                                                                                     : BSL_BOOT_NAMED_HEADER;
  if (!bsl_partition_starts_on_trial(statusPage, c, c == 1 ? partition1 : partition2)) return {c, false, why};
  if (powerOn || bsl_token_names(token, statusPage, c)) return {c, true, c == named ? static_cast<uint8_t>(BSL_BOOT_TRIAL) : why};
  const uint8_t o = c == 1 ? 2 : 1;
  if (bsl_partition_trusted(statusPage, o, o == 1 ? partition1 : partition2)) return {o, false, BSL_BOOT_TRIAL_FAILED};
  return {c, true, BSL_BOOT_TRIAL_AGAIN};
}

// The decision with a board's signature policy: `checkNew(p)` is asked about every partition
// the stage would start while its record is unconfirmed, marked or not (a new image: never about a confirmed
// one, so a confirmed start costs nothing more) and answers BSL_BOOT_TRIAL to accept it, or the
// refusal's reason. A refused image is treated as one whose CRC failed: the other partition
// starts if it is trusted (and, unconfirmed itself, accepted too, then on trial), else nothing.
template <class CheckNew>
constexpr BslBootStart bsl_boot_start(const uint8_t* statusPage, const uint8_t* partition1, const uint8_t* partition2,
                                      bool powerOn, const uint8_t* token, CheckNew&& checkNew) {
  const BslBootStart s = bsl_boot_start_unchecked(statusPage, partition1, partition2, powerOn, token);
  if (s.partition == 0 || !bsl_partition_on_trial(statusPage, s.partition)) return s;
  const uint8_t verdict = checkNew(s.partition);
  if (verdict == BSL_BOOT_TRIAL) return s;
  const uint8_t o = s.partition == 1 ? 2 : 1;
  if (!bsl_partition_trusted(statusPage, o, o == 1 ? partition1 : partition2)) return {0, false, verdict};
  if (!bsl_partition_on_trial(statusPage, o)) return {o, false, verdict};
  if (checkNew(o) != BSL_BOOT_TRIAL) return {0, false, verdict};
  return {o, bsl_partition_starts_on_trial(statusPage, o, o == 1 ? partition1 : partition2), verdict};
}

// A board without a key: every image the rules above allow.
constexpr BslBootStart bsl_boot_start(const uint8_t* statusPage, const uint8_t* partition1, const uint8_t* partition2,
                                      bool powerOn, const uint8_t* token) {
  return bsl_boot_start_unchecked(statusPage, partition1, partition2, powerOn, token);
}

// The partition the flasher must never erase: the one the stage would start,
// or, while that one is on trial, the trusted one its failure falls back to
// (the last trusted image). 0 when neither partition holds a startable image.
constexpr uint8_t bsl_protected_partition(const uint8_t* statusPage, const uint8_t* partition1,
                                          const uint8_t* partition2) {
  const uint8_t c = bsl_boot_choice(statusPage, partition1, partition2);
  if (c == 0 || !bsl_partition_starts_on_trial(statusPage, c, c == 1 ? partition1 : partition2)) return c;
  const uint8_t o = c == 1 ? 2 : 1;
  return bsl_partition_trusted(statusPage, o, o == 1 ? partition1 : partition2) ? o : c;
}

// The confirm call's page: `page` holds the state page as it lies; true when
// it must be rewritten (byte 0 does not name the running partition, as
// bsl_boot_choice reads it, or its record is not confirmed), and then `page` is
// the page to seal and program. A running partition without a record has
// nothing to confirm: only byte 0 is set.
constexpr bool bsl_confirm_page(uint8_t* page, uint8_t running) {
  const bool hasRecord = bsl_record_valid(page, running);
  const bool named = bsl_named_partition(page) == running;
  if (named && (!hasRecord || bsl_partition_confirmed(page, running))) return false;
  page[0] = running;
  if (hasRecord) {
    uint8_t* e = page + BSL_CONFIRM_OFFSET;
    bsl_put_le32(e + BSL_CONFIRM_PARTITION_AT, running);
    bsl_put_le32(e + BSL_CONFIRM_SEQUENCE_AT, bsl_record_field(page, running, BSL_RECORD_SEQUENCE_AT));
    bsl_put_le32(e + BSL_CONFIRM_CRC_AT, bsl_record_field(page, running, BSL_RECORD_CRC_AT));
    bsl_put_le32(e + BSL_CONFIRM_CHECK_AT, bsl_confirm_check(e));
  }
  return true;
}

// ---- the rollback floor ---------------------------------------------------------
// The lowest security counter (bsl_manifest.h) a newly recorded image may carry on a board with
// a key: raised by the confirm call to the counter of the image that confirms, kept by every
// other write (the flasher's commit copies it, a revert's confirm never lowers it). Bytes 64..71:
// the floor and its complement; a page without them (erased, written before floors existed)
// reads floor 0.
inline constexpr size_t BSL_FLOOR_AT = 64;
inline constexpr size_t BSL_FLOOR_LEN = 8;

constexpr uint32_t bsl_status_floor(const uint8_t* statusPage) {
  const uint32_t v = bsl_le32(statusPage + BSL_FLOOR_AT);
  return bsl_le32(statusPage + BSL_FLOOR_AT + 4) == ~v ? v : 0u;
}

// Raises the page's floor to `counter` (never lowers it).
constexpr void bsl_status_raise_floor(uint8_t* statusPage, uint32_t counter) {
  const uint32_t v = bsl_status_floor(statusPage);
  const uint32_t floor = counter > v ? counter : v;
  bsl_put_le32(statusPage + BSL_FLOOR_AT, floor);
  bsl_put_le32(statusPage + BSL_FLOOR_AT + 4, ~floor);
}

// ---- the start-up stage's report ----------------------------------------------------
// The stage reads and clears the reset cause, so it leaves what it saw and what it did in
// SRAM for the flasher's query (no-init words, after the start token), at every start:
//
//   offset 0:  magic     BSL_REPORT_MAGIC (16 bits), then the partition started (0: none)
//                        and the reason (BslBootReason), one byte each
//          4:  reset     RSTSTAT as the stage read it
//          8:  sequence  the started record's sequence when it started on trial, else 0:
//                        what a flasher needs to leave the start token again, so that a
//                        hand-back during the trial keeps it
inline constexpr uint32_t BSL_REPORT_ADDR = 0x20003FF0u;
// The reset word's causes (RSTSTAT as the stage read it).
inline constexpr uint32_t BSL_RESET_POWER_ON = 1u << 0;
inline constexpr uint32_t BSL_RESET_SOFTWARE = 1u << 2;
inline constexpr uint32_t BSL_RESET_LOCKUP = 1u << 3;
inline constexpr uint32_t BSL_RESET_WATCHDOG = 1u << 5;
inline constexpr size_t BSL_REPORT_LEN = 12;
inline constexpr uint32_t BSL_REPORT_MAGIC = 0x5242u;  // "BR"

struct BslBootReport {
  uint8_t partition;
  uint8_t reason;
  uint32_t resetCause;
  uint32_t sequence;
};

constexpr void bsl_boot_report_write(uint8_t* report, const BslBootStart& start, uint32_t resetCause, uint32_t sequence) {
  bsl_put_le32(report, BSL_REPORT_MAGIC | static_cast<uint32_t>(start.partition) << 16 |
                           static_cast<uint32_t>(start.reason) << 24);
  bsl_put_le32(report + 4, resetCause);
  bsl_put_le32(report + 8, sequence);
}

// False when the words hold no report (a start-up stage before the report, or none ran).
constexpr bool bsl_boot_report_read(const uint8_t* report, BslBootReport* out) {
  const uint32_t w = bsl_le32(report);
  if ((w & 0xFFFFu) != BSL_REPORT_MAGIC) return false;
  out->partition = static_cast<uint8_t>(w >> 16);
  out->reason = static_cast<uint8_t>(w >> 24);
  out->resetCause = bsl_le32(report + 4);
  out->sequence = bsl_le32(report + 8);
  return out->partition <= 2;
}

// What the flasher leaves in the entry's bytes (0xFF; 0x00 on a chip whose
// erased cells read 0) never checks.
constexpr bool bsl_confirm_filled_checks(uint8_t fill) {
  uint8_t e[16] = {};
  for (uint8_t& b : e) b = fill;
  return bsl_le32(e + BSL_CONFIRM_CHECK_AT) == bsl_confirm_check(e);
}
static_assert(!bsl_confirm_filled_checks(0xFF) && !bsl_confirm_filled_checks(0x00), "a filled confirm entry must not check");
static_assert(BSL_CONFIRM_OFFSET >= bsl_record_offset(2) + BSL_RECORD_LEN && BSL_FLOOR_AT >= BSL_CONFIRM_OFFSET + 16 &&
                  BSL_STATUS_MAGIC_AT >= BSL_FLOOR_AT + BSL_FLOOR_LEN,
              "status page fields overlap");

#endif  // BSL_IMAGE_H
