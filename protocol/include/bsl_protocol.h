// The loader block protocol: one definition of the wire format, shared by the
// PC loader, the gateway, the flasher and the emulator's test harness.
//
// Freestanding: no standard library beyond <stdint.h>/<stddef.h>, no
// exceptions, no statics, so it compiles into Cortex-M0 firmware unchanged.
#ifndef BSL_PROTOCOL_H
#define BSL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

// First byte of every update; not part of any block.
inline constexpr uint8_t BSL_START_BYTE = 0x5D;  // ']'

// Block type byte (byte 0 of every block except the second data frame).
inline constexpr uint8_t BSL_BLOCK_HEADER = 0;
inline constexpr uint8_t BSL_BLOCK_DATA = 1;
inline constexpr uint8_t BSL_BLOCK_EOT = 2;

// Header byte 1.
inline constexpr uint8_t BSL_MODE_PROGRAM = 0;
inline constexpr uint8_t BSL_MODE_SELECT_PARTITION = 3;
// A query: the flasher reports what the board holds and writes nothing (below).
inline constexpr uint8_t BSL_MODE_QUERY = 5;

// Replies (one byte from the target, 0xFE also from the gateway).
inline constexpr uint8_t BSL_ACK = 0x55;
inline constexpr uint8_t BSL_BYTE_OK = 0xAA;
inline constexpr uint8_t BSL_PROGRAM_PENDING = 0xBB;
inline constexpr uint8_t BSL_ERASE_PENDING = 0xCC;
inline constexpr uint8_t BSL_ERR_PARTITION = 0xE8;
// The selected partition holds the last trusted image while the other one's
// image is on trial: update the partition on trial instead.
inline constexpr uint8_t BSL_ERR_FALLBACK = 0xE7;
// The flasher's second part (in flash after its store) is missing or damaged:
// the board can hand back but not update until it is provisioned again.
inline constexpr uint8_t BSL_ERR_FLASHER = 0xE6;
// A board with a key (bsl_manifest.h) refuses an image for its signature before it erases
// anything (the manifest block) or records it (the image's digest, at the end block):
inline constexpr uint8_t BSL_ERR_UNSIGNED = 0xE1;       // no manifest block: not signed
inline constexpr uint8_t BSL_ERR_UNKNOWN_KEY = 0xE2;    // signed by a key the board does not hold
inline constexpr uint8_t BSL_ERR_BAD_SIGNATURE = 0xE3;  // signature, digest or length does not check
inline constexpr uint8_t BSL_ERR_BELOW_FLOOR = 0xE4;    // security counter below the board's floor
inline constexpr uint8_t BSL_ERR_PROTECTION = 0xF8;
inline constexpr uint8_t BSL_ERR_VERIFY = 0xF9;
inline constexpr uint8_t BSL_ERR_PROGRAM = 0xFA;
inline constexpr uint8_t BSL_ERR_ERASE = 0xFB;
inline constexpr uint8_t BSL_ERR_ADDRESS = 0xFC;
inline constexpr uint8_t BSL_ERR_CHECKSUM = 0xFD;
inline constexpr uint8_t BSL_ERR_MODE = 0xFE;
inline constexpr uint8_t BSL_ERR_BLOCK_TYPE = 0xFF;
// Accepted by the host after a header block. A flasher that checks images
// answers a program header that carries an image length and CRC with it.
inline constexpr uint8_t BSL_HEADER_ACK_ALT = 0x50;
inline constexpr uint8_t BSL_ACK_CHECKED = BSL_HEADER_ACK_ALT;
// The end block at the header wait: the session is handed back, nothing written,
// the target restarts into its recorded application. Deliberately an error code
// to a classic host (which accepts only 0x55 after an end block and prints
// "Invalid mode"), so a session that wrote nothing never reads as a completed
// download. A flasher before the query answers BSL_ACK, the landed one 0xFF.
inline constexpr uint8_t BSL_HANDED_BACK = BSL_ERR_MODE;
// Gateway: the target placed no final reply within the bound after a pending
// reply (0xBB, 0xCC). Outside the host's own result codes (0xE9, 0xF0-0xF7).
inline constexpr uint8_t BSL_ERR_TIMEOUT = 0xEA;

// Rule: no final reply is ever 0xFF. While a pending reply is worked on the
// slave shifts out all ones (single-shot transmit), so a gateway that polls
// reads 0xFF as "nothing placed yet".
inline constexpr uint8_t BSL_POLL_BYTE = 0xFF;  // what a polling gateway sends; dropped at a block start
// A flasher that can be polled places this for the first transfer of the last
// byte of every block and frame (a transfer whose answer older gateways ignore).
inline constexpr uint8_t BSL_POLL_MARKER = 0xA5;
// A flasher that can do a data block's flash work after the block's final
// reply places this for the first transfer of the byte before every last byte
// (older gateways ignore it there). A gateway that knows it polls that
// block's pending reply with BSL_READY_POLL_BYTE; a flasher that hears those
// polls erases and programs each page after its block's final reply (a failed
// page is answered at the next data block, or the end block) and places
// BSL_READY_MARKER at the next block start; the gateway holds the PC's next
// bytes (in its memory) until a BSL_READY_POLL_BYTE fetches the marker, at
// most BSL_PROGRAM_BOUND_MS (then BSL_ERR_TIMEOUT is the PC's next reply).
// Such a flasher may answer a data block's first frame pending as well, erase
// the page after that frame's final reply and place the marker before the
// second frame (the words after the poll that fetched it are the frame's).
// Either side without it keeps the flash work inside the pending reply.
inline constexpr uint8_t BSL_READY_MARKER = 0xA6;
inline constexpr uint8_t BSL_READY_POLL_BYTE = 0xF5;  // dropped at a block start, as BSL_POLL_BYTE
// Bounds of a polling gateway's wait for a final reply.
inline constexpr uint32_t BSL_ERASE_BOUND_MS = 5000;    // after 0xCC (partition erase, commit)
inline constexpr uint32_t BSL_PROGRAM_BOUND_MS = 250;   // after 0xBB, or for the ready marker (one page, erase included)
// The longest a host may have to wait for one reply: the erase bound, the
// header's 16 characters at 19200 Bd and the host's and gateway's turnarounds.
inline constexpr uint32_t BSL_LONGEST_REPLY_MS = BSL_ERASE_BOUND_MS + 500;

// Session rules of a flasher that can be found again (older flashers do none of this):
//  - ']' at a block start (never inside frame data) starts a new session: the
//    flasher forgets its select and program header, answers ']' (which the
//    gateway forwards, so the host's handshake works through a gateway that was
//    not reset) and discards words for BSL_RESTART_QUIET_US.
//  - the words of one block stop arriving for BSL_BLOCK_TIMEOUT_MS: the block
//    is dropped, the data phase ends and the partition is never recorded.
//  - an end block where a header is expected ends the session: answered
//    BSL_HANDED_BACK (BSL_ACK by a flasher before the query), then the target restarts into its recorded application, writing
//    nothing (an older flasher answers it 0xFF, a block type error).
//  - a correct end block in the data phase is answered 0xCC; the final reply
//    (0x55 recorded, 0xF9/0xFA not) is placed only after the status page has
//    been written and read back; the target then restarts.
inline constexpr uint32_t BSL_RESTART_QUIET_US = 90;
inline constexpr uint32_t BSL_BLOCK_TIMEOUT_MS = 500;
// A host that abandons a session waits this long without a byte first, so a
// block it left half-sent has been dropped.
inline constexpr uint32_t BSL_HOST_QUIET_MS = 600;

// ---- the query ---------------------------------------------------------------
// A header with mode BSL_MODE_QUERY at the header wait (either stage): bytes 2..5 an
// address and 6..9 a length (most significant byte first) of flash to include (length 0:
// none). Answered BSL_QUERY_ACK for byte 15 (a flasher before the query: BSL_ERR_MODE).
// The host then clocks the reply out, one host byte (BSL_POLL_BYTE) per character, each
// character answered in its byte's second transfer, as a byte's 0xAA is:
//   2 characters   n, the reply's length in bytes, 7 bits each, high part first
//   n bytes        in groups of 7: a character with the group's high bits (bit k for
//                  byte k), then each byte's low 7 bits
// Every character is below 0x80, so none is a byte a gateway treats apart (0xAA, 0xBB,
// 0xCC, 0xFF). The n bytes are sections, then the CRC-32 (bsl_image.h, little-endian) of
// the sections: each section is a tag, its length (16 bits, little-endian) and its bytes;
// a host skips a tag it does not know. The flasher stays at the header wait afterwards
// (another query, or the end block that hands back).
inline constexpr uint8_t BSL_QUERY_ACK = 0x51;
inline constexpr size_t BSL_QUERY_ADDRESS_AT = 2;
inline constexpr size_t BSL_QUERY_LENGTH_AT = 6;
inline constexpr uint32_t BSL_QUERY_MEMORY_MAX = 1024;
// Section tags.
inline constexpr uint8_t BSL_QUERY_FLASHER = 1;      // version, capabilities, flags (one byte each)
inline constexpr uint8_t BSL_QUERY_BOOT_REPORT = 2;  // the start-up stage's report as it lies (bsl_image.h)
inline constexpr uint8_t BSL_QUERY_MEMORY = 3;       // address (32 bits, little-endian), then the bytes
// Capabilities of the flasher section.
inline constexpr uint8_t BSL_CAN_QUERY = 1u << 0;
inline constexpr uint8_t BSL_CAN_CHECK = 1u << 1;       // 0x50, the commit's check and read-back
inline constexpr uint8_t BSL_CAN_POLL = 1u << 2;        // the poll marker
inline constexpr uint8_t BSL_CAN_KEEP_TRIAL = 1u << 3;  // a hand-back during a trial keeps it
// Flags of the flasher section.
inline constexpr uint8_t BSL_FLAG_TRIAL_RUNNING = 1u << 0;  // the trial's watchdog ran when the flasher took over

// Characters of a reply of n bytes.
constexpr size_t bsl_query_chars(size_t n) { return 2 + n + (n + 6) / 7; }

// The SPI link's shift clock (the gateway's master set-up; the emulator's doubles run at it).
inline constexpr uint32_t BSL_SPI_CLOCK_HZ = 400000;

// Frame geometry.
inline constexpr size_t BSL_HEADER_LEN = 16;   // header and end block
inline constexpr size_t BSL_FRAME_LEN = 136;   // each of the two data frames
inline constexpr size_t BSL_PAGE_LEN = 256;    // flash page carried by one data block
inline constexpr size_t BSL_HALF_PAGE = 128;
inline constexpr uint8_t BSL_DATA_TAG = 1;     // data frame 1, byte 1
// The manifest block: a data block tagged BSL_MANIFEST_TAG carrying the signed image's last page
// (its manifest first), sent right after the program header and before the first page. A
// board with a key checks it before it erases the partition (answering its second frame with
// 0xCC, as the check and the erase outlast a page's bound), then takes the pages as always and
// checks their SHA-256 against it at the end block; a board without a key takes it and
// ignores it. A board with a key refuses a first page that is not one (BSL_ERR_UNSIGNED).
inline constexpr uint8_t BSL_MANIFEST_TAG = 2;

// Partitions and their first addresses (the select header carries the number).
inline constexpr uint32_t BSL_PARTITION1_START = 0x10004000u;
inline constexpr uint32_t BSL_PARTITION2_START = 0x10008000u;
inline constexpr uint32_t BSL_PARTITION_SIZE = 0x4000u;

// XOR of buf[first..last], inclusive, starting from 0. The checksum byte is
// never part of the range.
constexpr uint8_t bsl_xor(const uint8_t* buf, size_t first, size_t last) {
  uint8_t x = 0;
  for (size_t i = first; i <= last; ++i) x = static_cast<uint8_t>(x ^ buf[i]);
  return x;
}

// Checksum ranges, one per block kind.
constexpr uint8_t bsl_header_checksum(const uint8_t* block) { return bsl_xor(block, 1, 14); }
constexpr uint8_t bsl_frame1_checksum(const uint8_t* frame) { return bsl_xor(frame, 1, 134); }
constexpr uint8_t bsl_frame2_checksum(const uint8_t* frame) { return bsl_xor(frame, 0, 134); }

// Header block: type 0, mode, 32-bit value most significant byte first,
// bytes 6..14 zero, byte 15 the checksum.
constexpr void bsl_build_header(uint8_t* out, uint8_t mode, uint32_t value) {
  for (size_t i = 0; i < BSL_HEADER_LEN; ++i) out[i] = 0;
  out[0] = BSL_BLOCK_HEADER;
  out[1] = mode;
  out[2] = static_cast<uint8_t>(value >> 24);
  out[3] = static_cast<uint8_t>(value >> 16);
  out[4] = static_cast<uint8_t>(value >> 8);
  out[5] = static_cast<uint8_t>(value);
  out[15] = bsl_header_checksum(out);
}

// The select header carries the partition number in byte 2.
constexpr uint32_t bsl_select_value(uint8_t partition) {
  return static_cast<uint32_t>(partition) << 24;
}

// Program header bytes 6..9 and 10..13: the image's length (bytes from the
// partition start, whole pages) and its CRC-32 (bsl_image.h), most significant
// byte first. Length 0 means "no check" (what a classic host sends).
inline constexpr size_t BSL_HEADER_LENGTH_AT = 6;
inline constexpr size_t BSL_HEADER_CRC_AT = 10;

constexpr uint32_t bsl_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

constexpr void bsl_put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr void bsl_build_program_header(uint8_t* out, uint32_t address, uint32_t length, uint32_t crc) {
  bsl_build_header(out, BSL_MODE_PROGRAM, address);
  bsl_put_be32(out + BSL_HEADER_LENGTH_AT, length);
  bsl_put_be32(out + BSL_HEADER_CRC_AT, length != 0 ? crc : 0u);
  out[15] = bsl_header_checksum(out);
}

// End block: type 2, bytes 1..14 zero, checksum 0.
constexpr void bsl_build_eot(uint8_t* out) {
  for (size_t i = 0; i < BSL_HEADER_LEN; ++i) out[i] = 0;
  out[0] = BSL_BLOCK_EOT;
  out[15] = bsl_header_checksum(out);
}

// First data frame: type 1, tag, page bytes 0..127, fill, checksum over 1..134.
constexpr void bsl_build_frame1(uint8_t* out, const uint8_t* page, uint8_t tag) {
  for (size_t i = 0; i < BSL_FRAME_LEN; ++i) out[i] = 0;
  out[0] = BSL_BLOCK_DATA;
  out[1] = tag;
  for (size_t i = 0; i < BSL_HALF_PAGE; ++i) out[2 + i] = page[i];
  out[135] = bsl_frame1_checksum(out);
}

// Second data frame: page bytes 128..255, fill, checksum over 0..134.
constexpr void bsl_build_frame2(uint8_t* out, const uint8_t* page) {
  for (size_t i = 0; i < BSL_FRAME_LEN; ++i) out[i] = 0;
  for (size_t i = 0; i < BSL_HALF_PAGE; ++i) out[i] = page[BSL_HALF_PAGE + i];
  out[135] = bsl_frame2_checksum(out);
}

#endif  // BSL_PROTOCOL_H
