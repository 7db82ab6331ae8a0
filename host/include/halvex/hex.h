// Intel HEX reader: turns a file into the page image of one partition, or
// refuses it with a one-line reason. Only images the flasher stores correctly
// pass: the flasher writes pages one after another from the partition's start
// and ignores addresses, so the image must begin in the partition's first
// page and lie wholly inside its 16 KB.
#ifndef HALVEX_HEX_H
#define HALVEX_HEX_H

#include <cstddef>
#include <cstdint>

#include "bsl_protocol.h"

// Converts `count` characters, most significant first. Hex digits of either
// case give 0..15; any other character gives its code's low four bits. Only the
// last eight characters can reach a 32-bit result.
void HexToUint(uint32_t* result, const char* text, uint32_t count);

// Longest line accepted: a record with 255 data bytes is 521 characters.
inline constexpr size_t HEX_MAX_LINE = 521;

struct HexImage {
  uint32_t baseAddress = 0;  // partition start
  uint32_t pageCount = 0;    // pages from the start up to the last one with data
  uint32_t dataBytes = 0;    // bytes given by data records
  uint8_t bytes[BSL_PARTITION_SIZE] = {};  // gaps stay 0
};

// What kind of refusal it was, so the advice can fit it.
enum class HexFault : uint8_t {
  Unreadable,      // missing or unreadable (the default: the builder never saw a line)
  NotIntelHex,     // not a HEX text at all: a .bin, an .elf, something else
  Damaged,         // a HEX file with a broken record, a contradiction or no end
  WrongPartition,  // a good image linked for the other partition
  DoesNotFit,      // data outside the partition, or not from its start
  NoApplication,   // no application header the start-up stage would start
};

struct HexProblem {
  char text[240] = {};
  HexFault kind = HexFault::Unreadable;
};

// Start address of partition 1 or 2, 0 for any other number.
uint32_t HEX_PartitionStart(uint8_t partition);

// Line-by-line builder; feed every line (without its line break), then Finish.
class HexImageBuilder {
 public:
  HexImageBuilder(uint8_t partition, HexImage* image, HexProblem* problem);
  // False when the line is refused; the builder then refuses everything after.
  bool AddLine(const char* line, size_t length);
  bool Finish();
  // Lowest data address seen (0xFFFFFFFF: none) and the line holding it;
  // whether a refusal came from the image as a whole rather than from a line.
  uint32_t lowest() const { return lowest_; }
  uint32_t lowestLine() const { return lowestLine_; }
  bool imageStage() const { return imageStage_; }

 private:
  bool Fail(HexFault kind, const char* format, ...);
  bool Data(uint32_t offset, const uint8_t* data, uint32_t count);

  HexImage* image_;
  HexProblem* problem_;
  uint8_t partition_;
  uint32_t start_;
  uint32_t upper_ = 0;  // upper 16 bits from the last extended linear address record
  uint32_t lineNo_ = 0;
  uint32_t lowest_ = 0xFFFFFFFFu;
  uint32_t highest_ = 0;
  uint32_t outside_ = 0;  // first address found outside the partition
  uint32_t outsideLine_ = 0, lowestLine_ = 0, highestLine_ = 0;  // the records that set them
  uint32_t dataLines_ = 0;
  uint32_t outsideBytes_ = 0, outsideLowest_ = 0xFFFFFFFFu;
  bool hasOutside_ = false;
  bool failed_ = false;
  bool sawEnd_ = false;
  bool imageStage_ = false;
  uint8_t defined_[BSL_PARTITION_SIZE / 8] = {};
};

// Partition 0 in the two calls below: the partition the image is linked for
// (where its lowest address lies); image->baseAddress then tells which.
// Every record's checksum is checked, and the file must end with its
// end-of-file record; the image's first two words must pass
// bsl_image_start_ok for the partition.
//
// Parses a whole text held in memory (lines split at LF, CR LF or CR).
bool HEX_ParseImage(const char* text, size_t length, uint8_t partition, HexImage* image,
                    HexProblem* problem);
// Reads a file with bounded line buffers; a missing file is refused too.
bool HEX_LoadImage(const char* path, uint8_t partition, HexImage* image, HexProblem* problem);

#endif  // HALVEX_HEX_H
