// The HEX reader on its own: which files become which partition image, and
// which are refused (with what reason). The same cases reach the wire in
// host_option_test; here they are cheap enough to cover every rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "halvex/errors.h"
#include "halvex/hex.h"

namespace {

// Builds HEX texts in memory, hands them to the parser and compares the outcome with a table row:
// either a refusal whose text contains an expected phrase, or a full partition image with its base
// address and page count. Cases() composes the rows from the small record helpers, and one
// parameterised test runs them. The plain tests after it load from paths, compare the file and
// memory routes, and check the digit converter and the error texts. A row's text is mostly a type
// 04 record, data records and an end record, so line numbers in expected reasons count from that
// first record.
constexpr uint32_t P1 = 0x10004000;
// Partition 1 ends where partition 2 begins: 0x10008000 - 0x10004000 = 0x4000 bytes, or 64 pages
// of 256.
constexpr uint32_t P2 = 0x10008000;

struct Span {
  uint32_t offset;  // within the partition
  std::vector<uint8_t> bytes;
};

// One row of the table. With a refusal set, the test returns before it looks at pages, expect or
// inferredBase, so refused rows leave those at their defaults.
struct HexCase {
  std::string name;
  std::string text;
  uint8_t partition;
  // May hold several phrases separated by '|'; finding one of them in the reported reason is
  // enough.
  const char* refusal;  // nullptr: accepted
  uint32_t pages = 0;
  std::vector<Span> expect = {};
  uint32_t inferredBase = 0;  // partition 0: the base the link address names
};

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

std::string Rec(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  return HexRecord(type, offset, data) + "\n";
}
// Sets the upper address half to 0x1000, so a following record with offset 0x4000 lands at
// 0x10004000, the start of partition 1.
const std::string kUpper1 = Rec(4, 0, {0x10, 0x00});
const std::string kEnd = ":00000001FF\n";

// One record line whose checksum digit is changed.
std::string BadSum(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  std::string line = HexRecord(type, offset, data);
  // The new character always differs from the old one and is still a hex digit, so the line fails
  // on its sum and not on its form.
  line.back() = line.back() == '0' ? '1' : '0';
  return line + "\n";
}

std::string NoLf(std::string s) {
  for (char& ch : s)
    if (ch == '\n') ch = '\r';
  return s;
}

std::vector<HexCase> Cases() {
  const std::vector<uint8_t> a = AppImage(P1, 1024, 3);
  const std::vector<uint8_t> a2 = AppImage(P2, 1024, 3);
  const std::vector<uint8_t> b = AppImage(P1, 16, 9);
  const std::vector<uint8_t> full = AppImage(P1, 0x4000, 5);
  std::vector<HexCase> c;
  c.push_back({"ConsecutivePages", MakeHex(P1, a), 1, nullptr, 4, {{0, a}}});
  c.push_back({"Partition2", MakeHex(P2, a2), 2, nullptr, 4, {{0, a2}}});
  // The second record starts at offset 0x40 = 64 and the first ends at 16, which leaves 48 bytes
  // that must read as zero.
  c.push_back({"SmallGapIsZeroFilled", kUpper1 + Rec(0, 0x4000, b) + Rec(0, 0x4040, b) + kEnd, 1, nullptr, 1,
               {{0, b}, {16, Zeros(48)}, {64, b}}});
  // Far beyond the old 512-byte jump: still one image, the hole sent as zero pages.
  c.push_back({"LargeGapBecomesZeroPages", kUpper1 + Rec(0, 0x4000, b) + Rec(0, 0x4A00, b) + kEnd, 1, nullptr, 11,
               {{0, b}, {16, Zeros(0xA00 - 16)}, {0xA00, b}}});
  c.push_back({"DescendingRecordsPlaced", kUpper1 + Rec(0, 0x4100, b) + Rec(0, 0x4000, b) + kEnd, 1, nullptr, 2,
               {{0, b}, {0x100, b}}});
  c.push_back({"LowercaseDigits", MakeHex(P1, a, 16, true), 1, nullptr, 4, {{0, a}}});
  // The text also opens with a blank line, which has to be skipped. The substr call drops the LF
  // that Rec added so that CR LF can take its place.
  c.push_back({"CrLfLineEnds", "\r\n" + kUpper1.substr(0, kUpper1.size() - 1) + "\r\n" +
                                   HexRecord(0, 0x4000, b) + "\r\n:00000001FF\r\n",
               1, nullptr, 1, {{0, b}}});
  c.push_back({"CrOnlyLineEnds", NoLf(MakeHex(P1, a)), 1, nullptr, 4, {{0, a}}});
  c.push_back({"Records32Bytes", MakeHex(P1, a, 32), 1, nullptr, 4, {{0, a}}});
  c.push_back({"Records255Bytes", MakeHex(P1, a, 255), 1, nullptr, 4, {{0, a}}});
  c.push_back({"FullPartition", MakeHex(P1, full), 1, nullptr, 64, {{0, full}}});
  // A type 02 record passes here only because its segment is zero; SegmentAddressNonZero below is
  // the refused counterpart.
  c.push_back({"StartAndSegmentZeroRecordsIgnored",
               Rec(2, 0, {0, 0}) + kUpper1 + Rec(0, 0x4000, b) + Rec(5, 0, {0x10, 0, 0x40, 0x01}) +
                   Rec(3, 0, {0, 0, 0, 0}) + kEnd,
               1, nullptr, 1, {{0, b}}});
  // Writing an address twice is accepted when the bytes agree; ConflictingOverlap below covers
  // bytes that differ.
  c.push_back({"SameDataTwiceAccepted", kUpper1 + Rec(0, 0x4000, b) + Rec(0, 0x4000, b) + kEnd, 1, nullptr, 1,
               {{0, b}}});
  // No partition given: the image's link address names it.
  c.push_back({"Partition1FromLinkAddress", MakeHex(P1, a), 0, nullptr, 4, {{0, a}}, P1});
  c.push_back({"Partition2FromLinkAddress", MakeHex(P2, a2), 0, nullptr, 4, {{0, a2}}, P2});
  c.push_back({"LinkedForNeitherPartition", MakeHex(0x10001000, AppImage(0x10001000, 256)), 0,
               "neither partition 1"});
  c.push_back({"TooLargeFromLinkAddress", MakeHex(P2, AppImage(P2, 0x4100, 1)), 0, "larger than partition 2"});

  c.push_back({"LinkedForOtherPartition", MakeHex(P2, a2), 1, "linked for partition 2"});
  c.push_back({"LinkedForPartition1Sent2", MakeHex(P1, a), 2, "linked for partition 1"});
  // One byte more than the 0x4000 that FullPartition accepts, so the two rows pin the limit from
  // both sides.
  c.push_back({"TooLarge", MakeHex(P1, AppImage(P1, 0x4001, 5)), 1, "larger than partition 1"});
  // The data fits by size but not by position: 0x3F00 + 0x200 = 0x4100, which is 0x100 bytes past
  // the end of partition 1.
  c.push_back({"RunsIntoOtherPartition", MakeHex(P1 + 0x3F00, Pattern(0x200, 5)), 1, "larger than partition 1"});
  c.push_back({"StartsInSecondPage", MakeHex(P1 + 0x100, a), 1, "does not start"});
  // The image starts at 0x10003FF0, 16 bytes too low. Either reason is a fair description, so the
  // row accepts both.
  c.push_back({"BelowPartition", MakeHex(P1 - 16, a), 1, "larger than|outside partition 1"});
  // Without a type 04 record the upper half stays zero and the data is addressed at 0x00004000.
  c.push_back({"NoUpperAddress", Rec(0, 0x4000, b) + kEnd, 1, "outside partition 1"});
  c.push_back({"NoDataRecords", kUpper1 + kEnd, 1, "no data records"});
  c.push_back({"EmptyFile", "", 1, "no end-of-file record"});
  // The header rule: what the start-up stage would never start is never sent.
  c.push_back({"UnalignedStartHasNoHeader", MakeHex(P1 + 0x10, b), 1, "application header"});
  c.push_back({"LastByteOfFirstPageOnly", MakeHex(P1 + 0xFF, {0x42}), 1, "application header"});
  c.push_back({"RandomFirstWords", MakeHex(P1, Pattern(256, 3)), 1, "application header"});
  // Two little-endian words: stack pointer 0x20004000, then reset address 0x10004100. Only bit 0
  // of the reset address is wrong; Cortex-M needs it set to run Thumb code. The next two arrays
  // also spoil one word each: 0x10008101 is odd but lies in partition 2, and 0x30004000 is no SRAM
  // address.
  const std::vector<uint8_t> evenReset = {0x00, 0x40, 0x00, 0x20, 0x00, 0x41, 0x00, 0x10};
  const std::vector<uint8_t> resetInOther = {0x00, 0x40, 0x00, 0x20, 0x01, 0x81, 0x00, 0x10};
  const std::vector<uint8_t> stackOutsideSram = {0x00, 0x40, 0x00, 0x30, 0x01, 0x41, 0x00, 0x10};
  c.push_back({"EvenResetAddress", MakeHex(P1, evenReset), 1, "reset address 0x10004100"});
  c.push_back({"ResetAddressInOtherPartition", MakeHex(P1, resetInOther), 1, "reset address 0x10008101"});
  c.push_back({"StackPointerOutsideSram", MakeHex(P1, stackOutsideSram), 1, "stack pointer 0x30004000"});
  // Every record type's checksum is checked, not only the data records'.
  c.push_back({"BadChecksumType00", kUpper1 + BadSum(0, 0x4000, b) + kEnd, 1, "line 2: record checksum is wrong"});
  // The end record with its LF is 12 characters, so the substr removes exactly that line. Its
  // fields sum to 01, which makes FF the right checksum and FE a wrong one.
  c.push_back({"BadChecksumType01", MakeHex(P1, a).substr(0, MakeHex(P1, a).size() - 12) + ":00000001FE\n", 1,
               "record checksum is wrong"});
  c.push_back({"BadChecksumType02", BadSum(2, 0, {0, 0}) + MakeHex(P1, a), 1, "line 1: record checksum is wrong"});
  c.push_back({"BadChecksumType04", BadSum(4, 0, {0x10, 0x00}) + Rec(0, 0x4000, b) + kEnd, 1,
               "line 1: record checksum is wrong"});
  c.push_back({"BadChecksumType05", kUpper1 + Rec(0, 0x4000, b) + BadSum(5, 0, {0x10, 0, 0x40, 0x01}) + kEnd, 1,
               "line 3: record checksum is wrong"});
  c.push_back({"NoEndOfFileRecord", kUpper1 + Rec(0, 0x4000, b), 1, "no end-of-file record"});
  // The checksum is right (01 + 00 + 00 + 01 + 00 = 02, complement FE), so the data byte is the
  // only ground for refusal.
  c.push_back({"EndOfFileRecordWithData", kUpper1 + Rec(0, 0x4000, b) + ":0100000100FE\n", 1,
               "line 3: end-of-file record carries data"});
  // Where the halfway point falls within a record decides which check fires first, hence the three
  // alternatives.
  c.push_back({"CutShortMidFile", MakeHex(P1, a).substr(0, MakeHex(P1, a).size() / 2), 1,
               "no end-of-file record|does not match|too short"});
  // The count 0x20 promises 32 data bytes, but the 32 digits that follow make only 16.
  c.push_back({"CountLargerThanLine", kUpper1 + ":20400000" + std::string(32, '0') + "00\n", 1,
               "does not match its byte count"});
  // The longest valid record has 255 data bytes: 1 + 8 + 510 + 2 = 521 characters, well under the
  // 701 here.
  c.push_back({"LineLongerThanAnyRecord", kUpper1 + ":" + std::string(700, '0') + "\n", 1, "longer than any"});
  c.push_back({"NotARecord", kUpper1 + "hello\n", 1, "line 2 is not an Intel HEX record"});
  c.push_back({"NonHexDigit", kUpper1 + ":10400000G0" + std::string(30, '0') + "\n", 1, "not a hex digit"});
  c.push_back({"TooShort", ":0000\n", 1, "too short"});
  // There is no end record here, so the reason must name the bad line and not the missing end.
  c.push_back({"SegmentAddressNonZero", Rec(2, 0, {0x10, 0x00}) + Rec(0, 0x4000, b), 1, "segment"});
  c.push_back({"UnknownType", kUpper1 + Rec(7, 0, {}), 1, "unknown record type 07"});
  // Overwrites bytes 8 and 9 of the first record with zeros. The row depends on AppImage not
  // having put zeros in both places.
  c.push_back({"ConflictingOverlap", kUpper1 + Rec(0, 0x4000, b) + Rec(0, 0x4008, Zeros(2)) + kEnd, 1,
               "contradicts"});
  c.push_back({"NoSuchPartition", MakeHex(P1, a), 3, "no partition 3"});
  return c;
}

// GoogleTest finds this overload by argument type and shows the row's name in place of a raw dump
// of the struct.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

// The parameterised tests register as Cases/HexReader, so the plain TESTs named HexReader below
// form a separate suite and do not use this fixture.
class HexReader : public testing::TestWithParam<HexCase> {};

TEST_P(HexReader, BuildsImageOrRefuses) {
  const HexCase& c = GetParam();
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  const bool ok = HEX_ParseImage(c.text.data(), c.text.size(), c.partition, image.get(), &problem);
  if (c.refusal != nullptr) {
    ASSERT_FALSE(ok);
    const std::string text = problem.text;
    bool matched = false;
    std::string alternatives = c.refusal;
    size_t start = 0;
    // Walks the phrases between bars. For the last one bar is set to the string's length, so start
    // becomes length + 1 and the loop ends. An empty phrase would match any reason, so a stray '|'
    // would make a row pass on every refusal.
    for (size_t bar; start <= alternatives.size(); start = bar + 1) {
      bar = alternatives.find('|', start);
      if (bar == std::string::npos) bar = alternatives.size();
      if (text.find(alternatives.substr(start, bar - start)) != std::string::npos) matched = true;
    }
    EXPECT_TRUE(matched) << "reason: " << text;
    return;
  }
  ASSERT_TRUE(ok) << problem.text;
  EXPECT_EQ(image->baseAddress, c.partition == 1 ? P1 : c.partition == 2 ? P2 : c.inferredBase);
  EXPECT_EQ(image->pageCount, c.pages);
  // Starts as zeros, so gaps a row does not list and the space after the last page are compared
  // too, not just the listed spans.
  std::vector<uint8_t> expected(BSL_PARTITION_SIZE, 0);
  // Copies without a bounds check: a span's offset plus its length must stay within the partition
  // size.
  for (const Span& s : c.expect) std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + s.offset);
  EXPECT_EQ(std::vector<uint8_t>(image->bytes, image->bytes + BSL_PARTITION_SIZE), expected);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HexReader, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HexCase>& i) { return i.param.name; });

TEST(HexReader, FileThatCannotBeOpenedIsRefusedWithItsName) {
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  EXPECT_FALSE(HEX_LoadImage("/nonexistent/x.hex", 1, image.get(), &problem));
  EXPECT_NE(std::string(problem.text).find("cannot open /nonexistent/x.hex"), std::string::npos);
}

// Only a regular file of a plausible size is read; nothing waits on a FIFO
// without a writer or reads a device for ever.
TEST(HexReader, WhatIsNotAPlausibleFileIsRefusedAtOnceWithWhy) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe.hex";
  // No writer ever opens this FIFO, so a loader that did a plain blocking open would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 4 << 20 is 4194304; the extra byte gives the 4194305 that the expected message quotes.
  const std::string big = dir.Write("big.hex", std::string((4 << 20) + 1, '\n'));
  struct {
    std::string path;
    const char* why;
  } cases[] = {
      {fifo, "is a FIFO"},
      {dir.path(), "is a directory"},
      {"/dev/zero", "is a device"},
      {big, "4194305 bytes is far more than a HEX file"},
  };
  for (const auto& c : cases) {
    auto image = std::make_unique<HexImage>();
    HexProblem problem;
    EXPECT_FALSE(HEX_LoadImage(c.path.c_str(), 1, image.get(), &problem)) << c.path;
    EXPECT_NE(std::string(problem.text).find(c.why), std::string::npos) << problem.text;
    EXPECT_NE(std::string(problem.text).find(c.path), std::string::npos) << problem.text;
  }
}

TEST(HexReader, FileAndMemoryAgree) {
  TempDir dir;
  // 3000 is a multiple of neither 32 nor 256, so both the last record (24 bytes) and the last page
  // (184 bytes) are partly filled.
  const std::string text = MakeHex(P1, AppImage(P1, 3000, 7), 32);
  const std::string path = dir.Write("a.hex", text);
  auto fromFile = std::make_unique<HexImage>();
  auto fromText = std::make_unique<HexImage>();
  HexProblem p1, p2;
  ASSERT_TRUE(HEX_LoadImage(path.c_str(), 1, fromFile.get(), &p1)) << p1.text;
  ASSERT_TRUE(HEX_ParseImage(text.data(), text.size(), 1, fromText.get(), &p2)) << p2.text;
  EXPECT_EQ(fromFile->pageCount, fromText->pageCount);
  // Compares the whole array, so the bytes beyond the image must match as well.
  EXPECT_EQ(0, std::memcmp(fromFile->bytes, fromText->bytes, sizeof(fromFile->bytes)));
}

TEST(HexToUint, ConvertsDigitsOfEitherCaseAndNeverShiftsPastTheResult) {
  struct {
    const char* text;
    uint32_t count;
    uint32_t value;
  } cases[] = {
      {"00", 2, 0x00}, {"fF", 2, 0xFF},   {"1a2B", 4, 0x1A2B}, {"DEADBEEF", 8, 0xDEADBEEF},
      {"G", 1, 0x7},   {"123456789", 9, 0x23456789},  // only the last eight digits fit
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    // Preset to all ones, so the zero-length row passes only if the function really stores 0.
    uint32_t v = 0xFFFFFFFF;
    HexToUint(&v, c.text, c.count);
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(GetErrorText, EveryCodeHasItsText) {
  // Includes codes with no text of their own. 256 and 0xFFFFFFFF catch a code cut down to a byte,
  // which would turn them into 0, "No error", and 255, "Block type error".
  const std::pair<uint32_t, const char*> table[] = {
      {0, "No error"},           {232, "Partition error"},     {233, "CAN Bus error"},
      {230, "Flasher incomplete"}, {231, "Partition holds the last trusted image"},
      {240, "Unknown error"},    {241, "Invalid hexfile"},     {242, "BSL-Init error"},
      {243, "COM-Init error"},   {246, "hexfile download error"}, {247, "Bootcode error"},
      {248, "Protection error"}, {249, "Verification error"},  {250, "Program error"},
      {251, "Erase error"},      {252, "Invalid address"},     {253, "Checksum error"},
      {254, "Invalid mode"},     {255, "Block type error"},    {1, "Unknown error"},
      {234, "Target timeout"},   {244, "Interrupted"},         {245, "Port lost"},
      {235, "Unknown error"},    {256, "Unknown error"},       {0xFFFFFFFF, "Unknown error"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(GetErrorText(code), text) << code;
}

}  // namespace
