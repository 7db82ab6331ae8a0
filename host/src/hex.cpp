// Intel HEX reader. Every line is checked as a whole record (digits, length,
// checksum) before its data is placed, and the image is checked as a whole
// before anything is sent, so a refused file never touches the target.
#include "halvex/hex.h"

#include "bsl_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Reads count digits, the most significant first, with no terminator needed. "1A2B" with count 4
// uses the shifts 12, 8, 4 and 0 and gives 0x1A2B.
void HexToUint(uint32_t* result, const char* text, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      // Other characters are not reported: their low four bits are used, so 'G' (0x47) counts as
      // 7. AddLine therefore checks the digits before it reads a field.
      digit = static_cast<uint32_t>(static_cast<unsigned char>(c)) & 0x0Fu;
    }
    const uint32_t shift = 4u * (count - 1u - i);
    // Shifting a 32-bit value by 32 or more is undefined, so with more than eight digits the
    // leading ones are dropped and the last eight count.
    if (shift < 32u) value |= digit << shift;
  }
  *result = value;
}

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Does no bounds check; the caller must know that the line reaches at + digits.
uint32_t Field(const char* line, size_t at, uint32_t digits) {
  uint32_t v;
  HexToUint(&v, line + at, digits);
  return v;
}

// Splits a byte stream into lines at LF, CR LF or a lone CR, keeping at most HEX_MAX_LINE + a little
// trailing blank space per line; anything longer is refused, never stored.
class LineSplitter {
 public:
  explicit LineSplitter(HexImageBuilder* builder, HexProblem* problem)
      : builder_(builder), problem_(problem) {}

  // Line text and the CR state live in members, so a chunk may end in the middle of a record or
  // between CR and LF. After false, the problem is filled in and feeding must stop.
  bool Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      // Must be worked out before afterCr_ is overwritten with the current character. Without it,
      // each CR LF would count as two lines and the reported line numbers would be wrong.
      const bool lfAfterCr = data[i] == '\n' && afterCr_;
      afterCr_ = data[i] == '\r';
      if (lfAfterCr) continue;  // the LF of a CR LF: the CR ended the line
      if (data[i] == '\n' || data[i] == '\r') {
        if (!EndLine()) return false;
        continue;
      }
      // Tested when one more character arrives, so a line that exactly fills the buffer still
      // passes. The line has not been counted yet, hence lineNo_ + 1 in the message.
      if (length_ == sizeof(line_)) {
        std::snprintf(problem_->text, sizeof(problem_->text),
                      "line %u is longer than any Intel HEX record (more than %u characters)",
                      lineNo_ + 1, static_cast<unsigned>(sizeof(line_)));
        // An overlong first line suggests another kind of file; further down, it suggests a
        // damaged HEX file.
        problem_->kind = lineNo_ == 0 ? HexFault::NotIntelHex : HexFault::Damaged;
        return false;
      }
      line_[length_++] = data[i];
    }
    return true;
  }

  // Passes on a last line that has no line break. If nothing is pending it adds no line, so a
  // normal file ending is not counted as an extra one.
  bool End() { return length_ == 0 || EndLine(); }

 private:
  // Blank lines are handed over too, which keeps this line count in step with the builder's own.
  bool EndLine() {
    ++lineNo_;
    const bool ok = builder_->AddLine(line_, length_);
    length_ = 0;
    return ok;
  }

  HexImageBuilder* builder_;
  HexProblem* problem_;
  char line_[HEX_MAX_LINE + 64];
  size_t length_ = 0;
  uint32_t lineNo_ = 0;
  bool afterCr_ = false;
};

}  // namespace

// Returns 0 for an unknown partition; the builder takes that as "no such partition".
uint32_t HEX_PartitionStart(uint8_t partition) {
  if (partition == 1) return BSL_PARTITION1_START;
  if (partition == 2) return BSL_PARTITION2_START;
  return 0;
}

// Clears the caller's image and problem, so both can be reused for another pass. The kind starts
// as Unreadable and keeps that value if opening or reading the file fails, because those paths
// write just the text. It means something only after a refusal.
HexImageBuilder::HexImageBuilder(uint8_t partition, HexImage* image, HexProblem* problem)
    : image_(image), problem_(problem), partition_(partition), start_(HEX_PartitionStart(partition)) {
  *image_ = HexImage{};
  image_->baseAddress = start_;
  problem_->text[0] = '\0';
  problem_->kind = HexFault::Unreadable;
}

// The failure sticks: later AddLine and Finish calls return false and leave the first reason in
// place. It returns false so that a check can report and leave in one statement.
bool HexImageBuilder::Fail(HexFault kind, const char* format, ...) {
  failed_ = true;
  problem_->kind = kind;
  va_list args;
  va_start(args, format);
  std::vsnprintf(problem_->text, sizeof(problem_->text), format, args);
  va_end(args);
  return false;
}

// Checks go from shape to meaning, so no field is read before the length covers it.
// ":0100000041BE" has count 1, offset 0, type 0 and data 0x41; these add up to 0x42, and the
// checksum 0xBE brings that to 0x100, whose low byte is 0.
bool HexImageBuilder::AddLine(const char* line, size_t length) {
  if (failed_) return false;
  ++lineNo_;
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == ' ' || line[length - 1] == '\t'))
    --length;
  if (length == 0) return true;  // blank lines carry nothing
  // Until a data or end record has been accepted, a bad line means the file is probably not Intel
  // HEX; after that, it means damage.
  if (line[0] != ':') return Fail(dataLines_ == 0 && !sawEnd_ ? HexFault::NotIntelHex : HexFault::Damaged, "line %u is not an Intel HEX record (it does not start with ':')", lineNo_);
  for (size_t i = 1; i < length; ++i) {
    if (!IsHexDigit(line[i])) return Fail(dataLines_ == 0 && !sawEnd_ ? HexFault::NotIntelHex : HexFault::Damaged, "line %u holds a character that is not a hex digit", lineNo_);
  }
  // Eleven is the colon plus ten digits: count 2, offset 4, type 2 and checksum 2. It guarantees
  // that the header fields can be read.
  if (length < 11) return Fail(HexFault::Damaged, "line %u is too short for an Intel HEX record", lineNo_);
  const uint32_t count = Field(line, 1, 2);
  // Each data byte takes two digits, so count 16 needs exactly 43 characters. This also bounds the
  // data and checksum reads below.
  if (length != 11 + 2 * static_cast<size_t>(count))
    return Fail(HexFault::Damaged, "line %u: the record's length does not match its byte count %u", lineNo_, count);
  const uint32_t offset = Field(line, 3, 4);
  const uint32_t type = Field(line, 7, 2);
  uint8_t data[255];
  // The checksum works on bytes, so the 16-bit offset goes in as its two halves.
  uint32_t sum = count + (offset >> 8) + (offset & 0xFFu) + type;
  for (uint32_t i = 0; i < count; ++i) {
    data[i] = static_cast<uint8_t>(Field(line, 9 + 2 * i, 2));
    sum += data[i];
  }
  const uint32_t checksum = Field(line, 9 + 2 * count, 2);
  if (((sum + checksum) & 0xFFu) != 0)
    return Fail(HexFault::Damaged, "line %u: record checksum is wrong (the file is damaged)", lineNo_);

  switch (type) {
    case 0x00:
      ++dataLines_;
      return Data(offset, data, count);
    case 0x01:  // end of file; later lines are still read, as they always were
      if (count != 0) return Fail(HexFault::Damaged, "line %u: end-of-file record carries data", lineNo_);
      sawEnd_ = true;
      return true;
    case 0x03:  // start addresses: nothing to program
    case 0x05:
      return true;
    case 0x02:
      if (count != 2) return Fail(HexFault::Damaged, "line %u: extended segment address record needs 2 bytes", lineNo_);
      if (data[0] != 0 || data[1] != 0)
        return Fail(HexFault::Damaged, "line %u: extended segment addresses are not supported; link with linear addresses",
                    lineNo_);
      // A zero segment is the one value accepted, and it also cancels an upper address set by an
      // earlier record.
      upper_ = 0;
      return true;
    case 0x04:
      if (count != 2) return Fail(HexFault::Damaged, "line %u: extended linear address record needs 2 bytes", lineNo_);
      // The two bytes become the top half of the addresses that follow: 0x12 and 0x34 give
      // 0x12340000. It holds until the next address record.
      upper_ = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16);
      return true;
    default:
      return Fail(HexFault::Damaged, "line %u: unknown record type %02X", lineNo_, type);
  }
}

// Stores the bytes that lie in the partition and merely notes those outside it. Refusing at the
// first outside byte would hide the full address range, which Finish needs for its message and
// Parse for choosing a partition.
bool HexImageBuilder::Data(uint32_t offset, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The sum is made in 64 bits so that an overflow shows: upper 0xFFFF0000, offset 0xFFFF and i
    // = 1 give 0x100000000, which is refused instead of wrapping to 0.
    const uint64_t full = static_cast<uint64_t>(upper_) + offset + i;
    if (full > 0xFFFFFFFFu) return Fail(HexFault::DoesNotFit, "line %u: data lies beyond the 4 GB address space", lineNo_);
    const uint32_t address = static_cast<uint32_t>(full);
    if (address < lowest_) {
      lowest_ = address;
      lowestLine_ = lineNo_;
    }
    if (address > highest_) {
      highest_ = address;
      highestLine_ = lineNo_;
    }
    // The lower bound is tested before the subtraction, which would otherwise wrap. Comparing the
    // distance with the size excludes the first address past the partition.
    if (start_ == 0 || address < start_ || address - start_ >= BSL_PARTITION_SIZE) {
      ++outsideBytes_;
      if (address < outsideLowest_) outsideLowest_ = address;
      // Keeps the first outside byte in file order, which need not have the lowest address;
      // outsideLowest_ tracks that separately.
      if (!hasOutside_) {
        hasOutside_ = true;
        outside_ = address;
        outsideLine_ = lineNo_;
      }
      continue;
    }
    const uint32_t at = address - start_;
    // defined_ holds one bit for each image byte: at = 10 is bit 2 of byte 1. The image bytes
    // alone could not tell a gap from data that was really given.
    const uint8_t bit = static_cast<uint8_t>(1u << (at & 7u));
    // A repeated byte with the same value is accepted and not counted again; a different value is
    // refused, since the result would depend on record order.
    if ((defined_[at >> 3] & bit) != 0) {
      if (image_->bytes[at] != data[i])
        return Fail(HexFault::Damaged, "line %u: data at 0x%08X contradicts an earlier record", lineNo_, address);
      continue;
    }
    defined_[at >> 3] = static_cast<uint8_t>(defined_[at >> 3] | bit);
    image_->bytes[at] = data[i];
    image_->dataBytes++;
    // The page count follows the highest byte stored, whatever the record order, so gaps below it
    // are part of the image. The last byte of the first page gives 1, the next byte gives 2.
    const uint32_t pages = at / BSL_PAGE_LEN + 1;
    if (pages > image_->pageCount) image_->pageCount = pages;
  }
  return true;
}

// Call once, after the last line. The order of the checks decides which reason the user sees, from
// an incomplete file through wrong placement to a bad application header.
bool HexImageBuilder::Finish() {
  if (failed_) return false;
  // A file cut short (an interrupted copy) would otherwise pass as a smaller image.
  if (!sawEnd_) return Fail(HexFault::Damaged, "the file has no end-of-file record (:00000001FF): it is incomplete or not an Intel HEX file");
  // From here on a refusal concerns the image and its placement, not a single record. Parse reads
  // this to decide whether another partition is worth trying.
  imageStage_ = true;
  if (start_ == 0) return Fail(HexFault::WrongPartition, "there is no partition %u (only 1 and 2)", partition_);
  // One past the last address of the partition, which is why the messages print end - 1.
  const uint32_t end = start_ + BSL_PARTITION_SIZE;
  if (image_->dataBytes == 0 && !hasOutside_) return Fail(HexFault::Damaged, "the file holds no data records");
  if (hasOutside_) {
    const uint8_t other = partition_ == 1 ? 2 : 1;
    const uint32_t otherStart = HEX_PartitionStart(other);
    // Needs every data byte to lie in the other partition; an image that merely touches it gets
    // one of the placement messages below.
    if (image_->dataBytes == 0 && lowest_ >= otherStart && highest_ < otherStart + BSL_PARTITION_SIZE)
      return Fail(HexFault::WrongPartition, "the image is linked for partition %u (0x%08X), not for partition %u (0x%08X)", other,
                  otherStart, partition_, start_);
    // A few bytes at the partition's start and the bulk beyond it: the few
    // are the stray records, and the refusal names where they are.
    if (lowest_ >= start_ && lowest_ < end && image_->dataBytes < outsideBytes_ && outsideLowest_ >= end)
      return Fail(HexFault::DoesNotFit,
                  "line %u: stray data at 0x%08X (%u bytes in partition %u) below the rest of the image, which "
                  "starts at 0x%08X",
                  lowestLine_, lowest_, image_->dataBytes, partition_, outsideLowest_);
    // With the lowest address inside the partition, whatever lies outside must be beyond its end,
    // so the image is too large.
    if (lowest_ >= start_ && lowest_ < end)
      return Fail(HexFault::DoesNotFit,
                  "the image is larger than partition %u: data up to 0x%08X, the partition ends at 0x%08X "
                  "(line %u holds the first data beyond it, at 0x%08X)",
                  partition_, highest_, end - 1, outsideLine_, outside_);
    // What is left has its lowest data below the partition, or lies wholly past it without fitting
    // the other one.
    return Fail(HexFault::DoesNotFit, "line %u: data at 0x%08X lies outside partition %u (0x%08X-0x%08X)",
                outsideLine_, outside_, partition_, start_, end - 1);
  }
  // Outside data has been refused above, so lowest_ is at least start_ and the subtraction cannot
  // wrap. The first page must hold some data, because the header check that follows reads the
  // start of the image.
  if (lowest_ - start_ >= BSL_PAGE_LEN)
    return Fail(HexFault::DoesNotFit,
                "the image does not start at partition %u's start 0x%08X: its first data is at 0x%08X (line %u)",
                partition_, start_, lowest_, lowestLine_);
  // The start-up stage starts only an image that passes this rule; one that
  // fails it would be written and then never run.
  if (!bsl_image_bytes_start_ok(image_->bytes, start_))
    return Fail(HexFault::NoApplication, "the image does not begin with an application header for partition %u: stack pointer 0x%08X "
                "(must be a word address in SRAM 0x%08X-0x%08X), reset address 0x%08X (must be odd and in "
                "0x%08X-0x%08X)",
                partition_, static_cast<unsigned>(bsl_le32(image_->bytes)), static_cast<unsigned>(BSL_SRAM_BASE + 4),
                static_cast<unsigned>(BSL_SRAM_BASE + BSL_SRAM_SIZE), static_cast<unsigned>(bsl_le32(image_->bytes + 4)),
                static_cast<unsigned>(start_), static_cast<unsigned>(start_ + BSL_PARTITION_SIZE - 1));
  return true;
}

namespace {

// One pass over a source (text in memory or a file) for one partition.
// *lowest gets the lowest data address; *imageLevel tells whether a refusal
// is about the image as a whole (so another partition may fit it).
template <typename Source>
bool Pass(const Source& source, uint8_t partition, HexImage* image, HexProblem* problem, uint32_t* lowest,
          uint32_t* lowestLine, bool* imageLevel) {
  // A new builder and splitter for each pass: the builder's constructor wipes the image, so
  // nothing from a try at another partition remains.
  HexImageBuilder builder(partition, image, problem);
  LineSplitter splitter(&builder, problem);
  // The order matters: End() delivers an unterminated last line, which may be the end-of-file
  // record Finish() looks for. The first step to fail stops the chain and its reason stands.
  const bool ok = source(splitter, problem) && splitter.End() && builder.Finish();
  *lowest = builder.lowest();
  *lowestLine = builder.lowestLine();
  *imageLevel = builder.imageStage();
  return ok;
}

bool InPartition(uint32_t address, uint8_t partition) {
  const uint32_t start = HEX_PartitionStart(partition);
  return address >= start && address - start < BSL_PARTITION_SIZE;
}

// Partition 0: the partition the image's lowest address lies in.
template <typename Source>
bool Parse(const Source& source, uint8_t partition, HexImage* image, HexProblem* problem) {
  uint32_t lowest = 0, lowestLine = 0;
  bool imageLevel = false;
  // A partition named by the caller is final; no other one is tried.
  if (partition != 0) return Pass(source, partition, image, problem, &lowest, &lowestLine, &imageLevel);
  // Partition 1 is tried first, and its pass also finds the lowest address. For an image linked
  // for partition 2, this pass is refused at the image stage and the second one below gives the
  // verdict.
  if (Pass(source, 1, image, problem, &lowest, &lowestLine, &imageLevel)) return true;
  // A file that could not be read, or that has a bad record, is refused here without a second
  // pass.
  if (!imageLevel) return false;
  // Runs the source again from its beginning, and the second pass replaces the image, the problem
  // and the lowest address.
  if (InPartition(lowest, 2)) return Pass(source, 2, image, problem, &lowest, &lowestLine, &imageLevel);
  if (InPartition(lowest, 1)) return false;  // partition 1's own reason
  if (lowest == 0xFFFFFFFFu) return false;  // no data at all: that reason stands
  std::snprintf(problem->text, sizeof(problem->text),
                "line %u: the image's first data, at 0x%08X, lies in neither partition 1 (0x%08X) nor partition 2 "
                "(0x%08X): a stray record, or an image linked for another place",
                static_cast<unsigned>(lowestLine), static_cast<unsigned>(lowest), static_cast<unsigned>(BSL_PARTITION1_START),
                static_cast<unsigned>(BSL_PARTITION2_START));
  problem->kind = HexFault::DoesNotFit;
  return false;
}

}  // namespace

bool HEX_ParseImage(const char* text, size_t length, uint8_t partition, HexImage* image,
                    HexProblem* problem) {
  // The text is read in place and may be gone through twice, so it must stay unchanged until the
  // return. It needs no terminating zero, as the length is given.
  return Parse([&](LineSplitter& splitter, HexProblem*) { return splitter.Feed(text, length); }, partition, image,
               problem);
}

namespace {

// A HEX file of one 16 KB partition is some 46 KB (up to 210 KB in one-byte
// records); anything far larger is not such a file.
constexpr long long kMaxHexFileBytes = 4ll << 20;

// The file, if it is a regular file of a plausible size; else null and why.
// Opening never waits: a FIFO without a writer is refused, not waited for.
std::FILE* OpenHexFile(const char* path, HexProblem* why) {
#ifdef _WIN32
  // Binary mode keeps the C library from translating line ends or stopping at a Ctrl-Z character;
  // LineSplitter handles CR LF itself.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::snprintf(why->text, sizeof(why->text), "cannot open %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  const int statResult = fstat(_fileno(file), &st);
#else
  // O_NONBLOCK keeps the open from waiting on a FIFO, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(why->text, sizeof(why->text), "cannot open %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  const int statResult = fstat(fd, &st);
  std::FILE* file = statResult == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  // Once fdopen succeeds the stream owns the descriptor and fclose releases it; otherwise it must
  // be closed here.
  if (file == nullptr) close(fd);
#endif
  // The stat result comes first because st holds no file details when the call failed.
  const char* kind = statResult != 0          ? "cannot be examined"
                     : S_ISDIR(st.st_mode)    ? "is a directory"
#ifndef _WIN32
                     : S_ISFIFO(st.st_mode)   ? "is a FIFO (named pipe)"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "is a device"
#endif
                     : !S_ISREG(st.st_mode)   ? "is not a regular file"
                                              : nullptr;
  if (kind != nullptr) {
    std::snprintf(why->text, sizeof(why->text), "cannot open %s: it %s, not a HEX file", path, kind);
  } else if (static_cast<long long>(st.st_size) > kMaxHexFileBytes) {
    std::snprintf(why->text, sizeof(why->text),
                  "cannot open %s: %lld bytes is far more than a HEX file of one 16 KB partition (is it the right "
                  "file?)",
                  path, static_cast<long long>(st.st_size));
    // This text is never printed, as the message is already written; a non-null kind just leads to
    // the close below.
    kind = "too big";
  }
  if (kind != nullptr && file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
  return file;
}

}  // namespace

bool HEX_LoadImage(const char* path, uint8_t partition, HexImage* image, HexProblem* problem) {
  // Opens the file anew on each call, so a second pass by Parse starts at the first byte again.
  auto source = [&](LineSplitter& splitter, HexProblem* why) {
    std::FILE* file = OpenHexFile(path, why);
    if (file == nullptr) return false;
    char chunk[4096];
    bool ok = true;
    size_t got, total = 0;
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart after the loop.
    while (ok && (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      total += got;
      // The size was checked at opening, but the file can grow afterwards; counting the bytes read
      // keeps the same 4 MB limit (4194304 bytes) and ends the loop.
      if (total > static_cast<size_t>(kMaxHexFileBytes)) {
        std::snprintf(why->text, sizeof(why->text), "cannot read %s: it grows while being read", path);
        ok = false;
        break;
      }
      ok = splitter.Feed(chunk, got);
    }
    // Looked at only while ok still holds, so a refusal from the splitter keeps its own text.
    if (ok && std::ferror(file)) {
      std::snprintf(why->text, sizeof(why->text), "cannot read %s", path);
      ok = false;
    }
    std::fclose(file);
    return ok;
  };
  return Parse(source, partition, image, problem);
}
