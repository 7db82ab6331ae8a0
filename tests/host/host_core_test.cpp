// halvex_core through its own interface, the way the emulator's system test
// drives it: an in-process link in virtual time. Checks the order of writes,
// reads and pauses of every operation, and that two downloads can run side by
// side in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/errors.h"

namespace {

constexpr uint32_t P1 = 0x10004000;

// Answers every read with the next scripted byte (or BSL_ACK) and records the
// sequence as text: "W16" a write of 16 bytes, "R" a read, "S1000" a pause.
class TraceLink final : public SerialLink {
 public:
  void Write(const uint8_t* data, size_t length) override {
    trace.push_back("W" + std::to_string(length));
    writeMs.push_back(virtualMs);
    bytes.insert(bytes.end(), data, data + length);
  }
  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    trace.push_back("R");
    lastTimeout = timeoutMs;
    if (next < replies.size()) {
      const int r = replies[next++];
      if (r == kSilent) {
        virtualMs += timeoutMs;
        return false;
      }
      *byte = static_cast<uint8_t>(r);
      return true;
    }
    *byte = BSL_ACK;
    return true;
  }
  void SleepMs(uint32_t ms) override {
    trace.push_back("S" + std::to_string(ms));
    virtualMs += ms;
  }
  std::vector<std::string> trace;
  std::vector<uint64_t> writeMs;  // virtual time of each write
  std::vector<uint8_t> bytes;
  std::vector<int> replies;
  size_t next = 0;
  uint64_t virtualMs = 0;
  uint32_t lastTimeout = 0;
};

class Quiet final : public DownloadObserver {
 public:
  void PageStarting(uint32_t, uint32_t, uint32_t) override {}
  void PageDone(uint32_t, uint32_t, uint32_t) override { ++pages; }
  void Finished() override { finished = true; }
  void FileRefused(const char* why) override { refused = why; }
  int pages = 0;
  bool finished = false;
  std::string refused;
};

using Trace = std::vector<std::string>;

TEST(CoreOrder, EachOperationWritesReadsAndPausesInItsOrder) {
  const uint8_t page[256] = {};
  struct {
    const char* name;
    std::function<uint32_t(TComPort*)> op;
    Trace trace;
    uint32_t bound = HALVEX_DEFAULT_READ_TIMEOUT_MS;
  } cases[] = {
      {"handshake", [](TComPort* p) { return BSL_Init(p); }, {"W1", "S2", "R"}, HALVEX_HANDSHAKE_REPLY_MS},
      // No pause around headers and end blocks: the read of the reply is the only wait.
      {"header", [](TComPort* p) { return BSL_SendHeaderBlock(p, {BSL_MODE_PROGRAM, P1}); }, {"W16", "R"}},
      {"end block", [](TComPort* p) { return BSL_SendEOTBlock(p); }, {"W16", "R"}},
      {"data block", [&](TComPort* p) { return BSL_SendDataBlock(p, {page, BSL_DATA_TAG}); },
       {"W136", "R", "W136", "S1000", "R"}},
      {"data block without pause", [&](TComPort* p) { return BSL_SendDataBlock(p, {page, BSL_DATA_TAG}, 0); },
       {"W136", "R", "W136", "R"}},
  };
  for (auto& c : cases) {
    TraceLink link;
    link.replies = {c.name == std::string("handshake") ? ']' : 0x55};
    TComPort port;
    port.link = &link;
    EXPECT_EQ(c.op(&port), 0u) << c.name;
    EXPECT_EQ(link.trace, c.trace) << c.name;
    EXPECT_EQ(link.lastTimeout, c.bound) << c.name;
  }
}

// A first ']' answered by something else: the second goes out only after the
// line was quiet for BSL_HOST_QUIET_MS (a half-sent block of an earlier run
// is dropped by then), and the wait is bounded.
TEST(CoreOrder, SecondStartByteOnlyAfterTheQuietWait) {
  TraceLink link;
  link.replies = {0xAA, kSilent, kSilent, ']'};
  TComPort port;
  port.link = &link;
  EXPECT_EQ(BSL_Init(&port), 0u);
  EXPECT_EQ(link.trace, (Trace{"W1", "S2", "R", "R", "R", "W1", "S2", "R"}));
  ASSERT_EQ(link.writeMs.size(), 2u);
  const uint64_t gap = link.writeMs[1] - link.writeMs[0];
  EXPECT_GE(gap, BSL_HOST_QUIET_MS);
  EXPECT_LE(gap, 2 + BSL_HOST_QUIET_MS + 100u);  // the answer's gap bound, then the quiet wait
}

TEST(CoreOrder, UndefinedPartitionIsNeverSelected) {
  for (uint8_t partition : {0, 3, 255}) {
    TraceLink link;
    TComPort port;
    port.link = &link;
    TDownloadOptions options{};
    options.partition = partition;
    EXPECT_EQ(BSL_SelectPartition(&port, options), HOST_ERR_UNKNOWN);
    options.hexPath = "x.hex";
    EXPECT_EQ(BSL_DownloadHexFile(&port, options), HOST_ERR_UNKNOWN);
    EXPECT_TRUE(link.trace.empty());
  }
}

TEST(CoreOrder, SilentLineCostsTheReadBoundInVirtualTime) {
  TraceLink link;
  link.replies = {kSilent, kSilent};
  TComPort port;
  port.link = &link;
  port.readTimeoutMs = 1500;
  const uint8_t page[256] = {};
  EXPECT_EQ(BSL_SendDataBlock(&port, {page, BSL_DATA_TAG}, 0), HOST_ERR_UNKNOWN);
  EXPECT_EQ(port.lastReply, HALVEX_NO_REPLY);
  EXPECT_EQ(link.virtualMs, 3000u);  // both frames waited their full bound
}

// Every byte after every kind of block, through the real operations: what
// the reply table says is what the operation returns and where it leaves the
// target. A byte the table does not know is HOST_ERR_UNKNOWN; a known
// refusal travels up as itself and has a text of its own; the pending and
// polling bytes are never taken for an answer.
TEST(CoreReplies, EveryByteAfterEveryBlockKindHasOneMeaning) {
  const uint8_t page[256] = {};
  struct Kind {
    const char* name;
    TBslBlock block;
    std::function<uint32_t(TComPort*)> op;
    std::vector<int> before;  // replies ahead of the one under test
    bool unknownEndsDataPhase;
  };
  const Kind kinds[] = {
      {"select", TBslBlock::Select,
       [](TComPort* p) { return BSL_SendHeaderBlock(p, {BSL_MODE_SELECT_PARTITION, bsl_select_value(1)}); }, {},
       false},
      {"program header", TBslBlock::ProgramHeader,
       [](TComPort* p) { return BSL_SendHeaderBlock(p, {BSL_MODE_PROGRAM, P1}); }, {}, false},
      {"frame 1", TBslBlock::DataFrame, [&](TComPort* p) { return BSL_SendDataBlock(p, {page, BSL_DATA_TAG}, 0); },
       {}, true},
      {"frame 2", TBslBlock::DataFrame, [&](TComPort* p) { return BSL_SendDataBlock(p, {page, BSL_DATA_TAG}, 0); },
       {BSL_ACK}, true},
      {"end block", TBslBlock::EndBlock, [](TComPort* p) { return BSL_SendEOTBlock(p); }, {}, false},
  };
  for (const Kind& k : kinds) {
    size_t count = 0;
    const TBslReply* table = BSL_ReplyTable(k.block, &count);
    ASSERT_GT(count, 0u) << k.name;
    for (int byte = 0; byte < 256; ++byte) {
      const uint8_t reply = static_cast<uint8_t>(byte);
      const TBslReply* entry = BSL_FindReply(k.block, reply);
      TraceLink link;
      link.replies = k.before;
      link.replies.push_back(byte);
      link.replies.push_back(BSL_ACK);  // frame 2 after a refused frame 1
      TComPort port;
      port.link = &link;
      port.phase = BslPhase::DataPhase;
      const uint32_t result = k.op(&port);
      const std::string what = std::string(k.name) + " reply " + std::to_string(byte);
      if (entry == nullptr) {
        EXPECT_EQ(result, HOST_ERR_UNKNOWN) << what;
        EXPECT_EQ(port.phase, k.unknownEndsDataPhase ? BslPhase::HeaderWait : BslPhase::DataPhase) << what;
        continue;
      }
      EXPECT_EQ(std::count_if(table, table + count, [&](const TBslReply& e) { return e.reply == reply; }), 1)
          << what;
      EXPECT_EQ(result, entry->result) << what;
      EXPECT_EQ(port.phase, entry->phase) << what;
      if (entry->result == 0) {
        EXPECT_TRUE(reply == BSL_ACK || reply == BSL_HEADER_ACK_ALT) << what;
      } else {
        EXPECT_EQ(entry->result, reply) << what;
        EXPECT_STRNE(GetErrorText(entry->result), GetErrorText(HOST_ERR_UNKNOWN)) << what;
      }
    }
    for (uint8_t pending : {BSL_BYTE_OK, BSL_PROGRAM_PENDING, BSL_ERASE_PENDING, BSL_POLL_MARKER, BSL_START_BYTE}) {
      EXPECT_EQ(BSL_FindReply(k.block, pending), nullptr) << k.name << " " << int(pending);
    }
  }
  // A select and a program header are both headers to the flasher: they
  // accept and refuse the same bytes.
  for (int byte = 0; byte < 256; ++byte) {
    const TBslReply* s = BSL_FindReply(TBslBlock::Select, static_cast<uint8_t>(byte));
    const TBslReply* h = BSL_FindReply(TBslBlock::ProgramHeader, static_cast<uint8_t>(byte));
    ASSERT_EQ(s == nullptr, h == nullptr) << byte;
    if (s != nullptr) {
      EXPECT_EQ(s->result, h->result) << byte;
    }
  }
}

// The hand-back in virtual time: what goes on the wire for each answer. The
// end block goes out only after ']' came back, so it can never land in a data
// phase of a flasher that did not start a new session.
TEST(CoreHandBack, EndBlockOnlyAfterTheStartByteCameBack) {
  struct {
    const char* name;
    std::vector<int> replies;  // to the reads after the quiet wait's first (silent) read
    THandBack result;
    size_t bytesWritten;
  } cases[] = {
      {"new flasher", {']', 0x55}, THandBack::Restarted, 1 + 16},
      {"old flasher refuses the end block", {']', 0xFF}, THandBack::OldFlasher, 1 + 16},
      // An answer that is not ']': once more after a quiet line (a busy flasher took the first as a fetch).
      {"no start byte back", {0xFF, kSilent, kSilent}, THandBack::OldFlasher, 2},
      {"start byte back at the second try", {0xFF, kSilent, kSilent, ']', 0x55}, THandBack::Restarted, 2 + 16},
      {"silent", {kSilent}, THandBack::OldFlasher, 1},
  };
  for (auto& c : cases) {
    TraceLink link;
    link.replies = {kSilent};  // the line is quiet at once
    link.replies.insert(link.replies.end(), c.replies.begin(), c.replies.end());
    link.replies.push_back(kSilent);
    TComPort port;
    port.link = &link;
    std::atomic<bool> cancel{true};  // runs after Ctrl-C: must not be stopped by it
    port.cancel = &cancel;
    EXPECT_EQ(BSL_HandBack(&port), c.result) << c.name;
    ASSERT_EQ(link.bytes.size(), c.bytesWritten) << c.name;
    EXPECT_EQ(link.bytes[0], BSL_START_BYTE) << c.name;
    // Start bytes first (one per try), then the end block only if ']' came back.
    const size_t starts = c.bytesWritten >= 16 ? c.bytesWritten - 16 : c.bytesWritten;
    for (size_t i = 0; i < starts; ++i) EXPECT_EQ(link.bytes[i], BSL_START_BYTE) << c.name;
    if (c.bytesWritten > starts) {
      std::vector<uint8_t> eot(BSL_HEADER_LEN);
      bsl_build_eot(eot.data());
      EXPECT_EQ(std::vector<uint8_t>(link.bytes.begin() + long(starts), link.bytes.end()), eot) << c.name;
    }
    EXPECT_GE(link.virtualMs, BSL_HOST_QUIET_MS) << c.name;  // quiet first, so a half-sent block was dropped
  }
}

TEST(CoreDownload, TwoDownloadsRunSideBySide) {
  TempDir dir;
  const std::vector<uint8_t> a = AppImage(P1, 3 * 256, 1), b = AppImage(0x10008000, 5 * 256, 2);
  const std::string pathA = dir.Write("a.hex", MakeHex(P1, a));
  const std::string pathB = dir.Write("b.hex", MakeHex(0x10008000, b));
  TraceLink linkA, linkB;
  Quiet quietA, quietB;
  uint32_t resultA = 99, resultB = 99;
  auto run = [](TraceLink* link, Quiet* quiet, const std::string* path, uint8_t partition, uint32_t* result) {
    TComPort port;
    port.link = link;
    TDownloadOptions options{};
    options.showProgress = 1;
    options.partition = partition;
    options.interfaceNo = 1;
    options.hexPath = path->c_str();
    options.observer = quiet;
    *result = BSL_DownloadHexFile(&port, options);
  };
  std::thread ta(run, &linkA, &quietA, &pathA, 1, &resultA);
  std::thread tb(run, &linkB, &quietB, &pathB, 2, &resultB);
  ta.join();
  tb.join();
  EXPECT_EQ(resultA, 0u);
  EXPECT_EQ(resultB, 0u);
  EXPECT_EQ(quietA.pages, 3);
  EXPECT_EQ(quietB.pages, 5);
  EXPECT_TRUE(quietA.finished && quietB.finished);
  EXPECT_EQ(linkA.bytes.size(), 16 + 16 + 3 * 272 + 16u);
  EXPECT_EQ(linkB.bytes.size(), 16 + 16 + 5 * 272 + 16u);
  EXPECT_EQ(linkA.virtualMs, 3 * 1000u);  // the pages' pauses; none around the headers and the end block
}

TEST(CoreDownload, RefusedFileReachesTheObserverAndNothingTheLink) {
  TempDir dir;
  const std::string path = dir.Write("p2.hex", MakeHex(0x10008000, AppImage(0x10008000, 256, 1)));
  TraceLink link;
  Quiet quiet;
  TComPort port;
  port.link = &link;
  TDownloadOptions options{};
  options.partition = 1;
  options.hexPath = path.c_str();
  options.observer = &quiet;
  EXPECT_EQ(BSL_DownloadHexFile(&port, options), HOST_ERR_HEXFILE);
  EXPECT_NE(quiet.refused.find("linked for partition 2"), std::string::npos) << quiet.refused;
  EXPECT_TRUE(link.trace.empty());
}

}  // namespace
