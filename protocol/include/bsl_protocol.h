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

// Replies (one byte from the target, 0xFE also from the gateway).
inline constexpr uint8_t BSL_ACK = 0x55;
inline constexpr uint8_t BSL_BYTE_OK = 0xAA;
inline constexpr uint8_t BSL_PROGRAM_PENDING = 0xBB;
inline constexpr uint8_t BSL_ERASE_PENDING = 0xCC;
inline constexpr uint8_t BSL_ERR_PARTITION = 0xE8;
inline constexpr uint8_t BSL_ERR_PROTECTION = 0xF8;
inline constexpr uint8_t BSL_ERR_VERIFY = 0xF9;
inline constexpr uint8_t BSL_ERR_PROGRAM = 0xFA;
inline constexpr uint8_t BSL_ERR_ERASE = 0xFB;
inline constexpr uint8_t BSL_ERR_ADDRESS = 0xFC;
inline constexpr uint8_t BSL_ERR_CHECKSUM = 0xFD;
inline constexpr uint8_t BSL_ERR_MODE = 0xFE;
inline constexpr uint8_t BSL_ERR_BLOCK_TYPE = 0xFF;
// Accepted by the host after a header block; nothing in the system sends it.
inline constexpr uint8_t BSL_HEADER_ACK_ALT = 0x50;

// Frame geometry.
inline constexpr size_t BSL_HEADER_LEN = 16;   // header and end block
inline constexpr size_t BSL_FRAME_LEN = 136;   // each of the two data frames
inline constexpr size_t BSL_PAGE_LEN = 256;    // flash page carried by one data block
inline constexpr size_t BSL_HALF_PAGE = 128;
inline constexpr uint8_t BSL_DATA_TAG = 1;     // data frame 1, byte 1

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
