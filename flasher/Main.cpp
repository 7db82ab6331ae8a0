// Sarnet's second stage: entered from the first stage (Stage1.cpp) with a select
// header answered 0xCC; runs on the application's stack, clock, veneers and SPI
// slave set-up, polls the channel and ends with a restart.
//
// A header wait alternates with selects (choose a partition; nothing erased)
// and program headers (data phase: one page per data block at consecutive
// addresses). A program header with the image's length erases nothing at
// once: each page of the image is erased, if it is not, just before it is
// programmed, so a short image costs only its own pages. A classic one
// (length 0) erases the whole partition through its sector table first.
// With a gateway that waits for the ready marker, a page's erase runs between
// its block's two frames (HeldWork) and its program after the block's final
// reply, each while the gateway holds what comes in next.
// The CRC is taken from each page as it is programmed and read back, so a
// correct end block in the data phase commits without reading the image: the
// image is checked (header rule, length, CRC), the new state (byte 0, the
// partition's record) goes to the status area's other page, which is read
// back, and only then is the start token left for the start-up stage, the
// final reply placed and the chip restarted.
//
// Which partition may be erased is bsl_protected_partition (bsl_image.h), the
// rule the start-up stage and the PC tools use, on the flash as it lies.
#include <XMC1300.h>
#include <bsl_image.h>
#include <bsl_protocol.h>

#include "SPI/SPI.h"
#include "Signature.h"
#include "flasher.h"

unsigned char flash_status;
uint32_t addr;
unsigned char* StatusAddr = reinterpret_cast<unsigned char*>(BSL_STATUS_PAGE_ADDR);

namespace {

constexpr uint32_t kSectorTable1 = XMC_SECTOR_TABLE1_ADDR;
constexpr uint32_t kSectorTable2 = XMC_SECTOR_TABLE2_ADDR;
// A table with its end record fills its page.
constexpr unsigned kMaxTableEntries = XMC_SECTOR_TABLE_SIZE / sizeof(TSectorTableEntry);

const uint8_t* Flash(uint32_t a) { return reinterpret_cast<const uint8_t*>(a); }

// True when the table's first sector is the partition's start and every
// sector it lists is a 4 KB sector of the partition from `start`, and it ends
// within its 256 bytes: a damaged table never erases the running image, the
// tables or the status page, and the pages go where the image is linked.
bool TableInPartition(const TSectorTableEntry* table, uint32_t start) {
  if (table[0].StartAddr != start) {
    return false;
  }
  for (unsigned n = 0; n < kMaxTableEntries; ++n) {
    if (table[n].Size == 0u) {
      return true;
    }
    const uint32_t a = table[n].StartAddr;
    if ((a & (SARNET_SECTOR_SIZE - 1u)) != 0u || a < start || a > start + BSL_PARTITION_SIZE - SARNET_SECTOR_SIZE) {
      return false;
    }
  }
  return false;
}

// bsl_be32, once rather than inlined twice.
__attribute__((noinline)) uint32_t Be32(const uint8_t* p) { return bsl_be32(p); }

bool PageInPartition(uint32_t page, uint32_t start) {
  return page >= start && page <= start + BSL_PARTITION_SIZE - SARNET_PAGE_SIZE;
}

const uint8_t* Area() { return Flash(BSL_STATUS_AREA_ADDR); }

const TSectorTableEntry* TableOf(unsigned char p) {
  return reinterpret_cast<const TSectorTableEntry*>(p == 1 ? kSectorTable1 : kSectorTable2);
}

// The image of this data phase as its pages are programmed: the program
// header's length (0: the pages programmed) and the CRC-32 of the pages
// programmed and read back within it.
struct ImageRun {
  uint32_t length;
  uint32_t crc;        // running form (bsl_crc32_update)
  uint32_t covered;    // bytes the running CRC holds
  bool eraseEach;      // each page erased before its write (a length was given)
  bool statusErased;   // the status page the commit writes is erased
  // The first page failure of this data phase (a page's erase between its
  // block's frames included), told as the next final reply.
  unsigned char failed;
};
ImageRun Run;

void RunStart(uint32_t length, bool eraseEach) {
  Run.length = length;
  Run.crc = BSL_CRC32_INIT;
  Run.covered = 0;
  Run.eraseEach = eraseEach;
  Run.statusErased = false;
}

// Erases the page at `page` unless it reads erased; true when it is.
bool PageErased(uint32_t page) {
  return XMC1300_TestEmpty(page, SARNET_PAGE_SIZE) == 0 || XMC1300_PFLASH_ErasePage(page) == 0;
}

// The status area's page the commit will write holds the state before the
// current one (or nothing): erased with the first page, off the commit's
// wait, it costs the commit only its program. A cut leaves the current page
// as it is.
void EraseNextStatusPage() {
  if (!Run.statusErased) {
    Run.statusErased = true;
    (void)PageErased(BSL_STATUS_AREA_ADDR + BSL_STATUS_PAGE_LEN * bsl_status_next_index(Area()));
  }
}

// Between the frames of a data block whose page will be programmed (the
// gateway holds the second frame): its erase if it does not read erased,
// else the status page's the first page owes. One erase per hold: at 115200
// Bd the gateway relays what it held before the frame ends; the program
// follows the block. A cut here leaves the partition unrecorded, as one in
// PageWork does.
void HeldWork() {
  if (Run.eraseEach && XMC1300_TestEmpty(addr, SARNET_PAGE_SIZE) != 0) {
    if (XMC1300_PFLASH_ErasePage(addr) != 0) {
      Run.failed = BSL_ERR_ERASE;
    }
  } else {
    EraseNextStatusPage();
  }
}

// One page's flash work at `page` from DataFlash: erased first if the image's
// pages are erased one by one and this one is not, programmed, read back, and
// taken into the running CRC. The page's reply. A cut anywhere here leaves
// this partition unrecorded: its old record's CRC no longer holds, or it
// still names the old bytes.
unsigned char PageWork(uint32_t page, uint32_t start) {
  if (!PageInPartition(page, start)) {
    return BSL_ERR_ADDRESS;  // an over-long image never reaches past its partition
  }
  if (Run.eraseEach && !PageErased(page)) {
    return BSL_ERR_ERASE;
  }
  if (XMC1300_PFLASH_ProgramPage(page, DataFlash) != 0) {
    return BSL_ERR_PROGRAM;
  }
  if (!SameAsFlash(page, DataFlash)) {
    return BSL_ERR_VERIFY;  // the ROM said yes but the page reads back otherwise
  }
  if (Run.length == 0u || page - start < Run.length) {
    Run.crc = bsl_crc32_update(Run.crc, DataFlash, SARNET_PAGE_SIZE);
    Run.covered += SARNET_PAGE_SIZE;
  }
  return BSL_ACK;
}

// The reply to a select of p after 0xCC when p must not be erased, else 0.
unsigned char Refusal(unsigned char p) {
  const uint8_t* state = bsl_status_current(Area());
  const uint8_t* p1 = Flash(BSL_PARTITION1_START);
  const uint8_t* p2 = Flash(BSL_PARTITION2_START);
  if (p != bsl_protected_partition(state, p1, p2)) {
    return 0;
  }
  return p == bsl_boot_choice(state, p1, p2) ? BSL_ERR_PARTITION : BSL_ERR_FALLBACK;
}

// The commit of partition p after a correct end block: the final reply.
// imageCrc comes from the program header (length 0: no check, the record
// covers the pages programmed). The CRC is the running one: every page it
// holds was read back equal to what it was taken from.
unsigned char Commit(unsigned char p, uint32_t imageCrc) {
  const uint32_t start = bsl_partition_start(p);
  const uint32_t length = Run.length != 0u ? Run.length : addr - start;
  if (!bsl_image_bytes_start_ok(Flash(start), start) || Run.covered != length) {
    return BSL_ERR_PROGRAM;
  }
  const uint32_t crc = bsl_crc32_final(Run.crc);
  if (Run.length != 0u && crc != imageCrc) {
    return BSL_ERR_PROGRAM;
  }
  // The new state: byte 0 names the partition, its record follows with the
  // next sequence number; the other partition's record is kept if it is one,
  // and so is its confirmation (the image a failed trial falls back to).
  const uint8_t* area = Area();
  const uint8_t* current = bsl_status_current(area);
  uint32_t* page = reinterpret_cast<uint32_t*>(DataFlash);
  for (unsigned i = 0; i < BSL_STATUS_PAGE_LEN / 4u; ++i) {
    page[i] = 0xFFFFFFFFu;
  }
  uint32_t sequence = 0;
  const unsigned char q = 3u - p;
  for (unsigned char r = 1; r <= 2; ++r) {
    if (bsl_record_valid(current, r)) {
      const uint32_t s = bsl_record_field(current, r, BSL_RECORD_SEQUENCE_AT);
      sequence = s > sequence ? s : sequence;
    }
  }
  const uint32_t* words = reinterpret_cast<const uint32_t*>(current);
  if (bsl_record_valid(current, q)) {
    for (unsigned i = 0; i < 4u; ++i) {
      page[bsl_record_offset(q) / 4u + i] = words[bsl_record_offset(q) / 4u + i];
    }
    if (bsl_partition_confirmed(current, q)) {
      for (unsigned i = 0; i < 4u; ++i) {
        page[BSL_CONFIRM_OFFSET / 4u + i] = words[BSL_CONFIRM_OFFSET / 4u + i];
      }
    }
  }
  // The rollback floor only ever goes up: the commit keeps it as it is.
  for (unsigned i = 0; i < BSL_FLOOR_LEN / 4u; ++i) {
    page[BSL_FLOOR_AT / 4u + i] = words[BSL_FLOOR_AT / 4u + i];
  }
  DataFlash[0] = p;
  bsl_record_write(DataFlash, p, BslStatusRecord{length, crc, sequence + 1u});
  bsl_status_seal(DataFlash, area);
  const uint32_t dst = BSL_STATUS_AREA_ADDR + BSL_STATUS_PAGE_LEN * bsl_status_next_index(area);
  if (XMC1300_PFLASH_ProgramPage(dst, DataFlash) != 0) {
    return BSL_ERR_PROGRAM;
  }
  if (!SameAsFlash(dst, DataFlash)) {
    return BSL_ERR_VERIFY;
  }
  // Start the new record's trial at the restart that follows (and only then).
  bsl_token_write(reinterpret_cast<uint8_t*>(BSL_TOKEN_ADDR), p, sequence + 1u);
  return BSL_ACK;
}

// ---- the query (bsl_protocol.h) ---------------------------------------------
// Raw state only, the host decodes it by the protocol's rules: this flasher's
// version, capabilities and flags, the start-up stage's report as it lies, and the
// flash the header asks for. Characters of 7 bits, bytes in groups of 7 behind
// their high bits; nothing is written.
constexpr uint8_t kCapabilities = BSL_CAN_QUERY | BSL_CAN_CHECK | BSL_CAN_POLL | BSL_CAN_KEEP_TRIAL;
// Flash the query may read: the start-up stage up to the flasher's end.
constexpr uint32_t kReadableLow = XMC_BOOT_BASE;
constexpr uint32_t kReadableHigh = XMC_FLASHER_STORE_ADDR + XMC_FLASHER_AREA_SIZE;

unsigned char Group[7];
unsigned GroupFill;
bool QueryLost;

// One character, for the host's next byte.
void Put(unsigned char c) {
  if (QueryLost) {
    return;
  }
  // A ready poll the gateway had in flight when the final reply went out is no
  // byte of the host's: answering it would put every character one transfer early.
  int w;
  do {
    w = TakeWord();
  } while (w >= 0 && (w & 0xFF) == BSL_READY_POLL_BYTE);
  if (w < 0 || SendReply(c) < 0) {
    QueryLost = true;
  }
}

void FlushGroup() {
  unsigned char high = 0;
  for (unsigned i = 0; i < GroupFill; ++i) {
    high = static_cast<unsigned char>(high | (Group[i] >> 7) << i);
  }
  Put(high);
  for (unsigned i = 0; i < GroupFill; ++i) {
    Put(Group[i] & 0x7Fu);
  }
  GroupFill = 0;
}

void Emit(unsigned char b) {
  Group[GroupFill++] = b;
  if (GroupFill == 7u) {
    FlushGroup();
  }
}

// The query header in HeaderBlock, answered 0xCC: the final reply BSL_QUERY_ACK and
// the reply clocked out.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void AnswerQuery() {
  const uint32_t address = Be32(HeaderBlock + BSL_QUERY_ADDRESS_AT);
  uint32_t length = Be32(HeaderBlock + BSL_QUERY_LENGTH_AT);
  if (length > BSL_QUERY_MEMORY_MAX || address < kReadableLow || address > kReadableHigh ||
      length > kReadableHigh - address) {
    length = 0;  // not readable: the section is left out
  }
  // The sections' heads and the report in the data buffer (unused at a header
  // wait); the memory section's bytes follow from flash.
  unsigned char* h = DataRx;
  static constexpr unsigned char kFixed[] = {BSL_QUERY_FLASHER, 3, 0, SARNET_VERSION, kCapabilities, 0,
                                             BSL_QUERY_BOOT_REPORT, BSL_REPORT_LEN, 0};
  for (unsigned i = 0; i < sizeof(kFixed); ++i) {
    h[i] = kFixed[i];
  }
  h[5] = TrialRan != 0u ? BSL_FLAG_TRIAL_RUNNING : 0u;
  const volatile unsigned char* report = reinterpret_cast<const volatile unsigned char*>(BSL_REPORT_ADDR);
  for (unsigned i = 0; i < BSL_REPORT_LEN; ++i) {
    h[sizeof(kFixed) + i] = report[i];
  }
  unsigned head = sizeof(kFixed) + BSL_REPORT_LEN;
  if (length != 0u) {
    h[head] = BSL_QUERY_MEMORY;
    h[head + 1] = static_cast<unsigned char>(length + 4u);
    h[head + 2] = static_cast<unsigned char>((length + 4u) >> 8);
    bsl_put_le32(h + head + 3, address);
    head += 7;
  }
  const uint32_t n = head + length + 4u;
  SendFinal(BSL_QUERY_ACK);
  QueryLost = false;
  GroupFill = 0;
  Put(static_cast<unsigned char>(n >> 7));
  Put(static_cast<unsigned char>(n & 0x7Fu));
  const uint8_t* memory = Flash(address) - head;
  uint32_t crc = BSL_CRC32_INIT;
  for (uint32_t i = 0; i < n - 4u; ++i) {
    const unsigned char b = i < head ? h[i] : memory[i];
    crc = bsl_crc32_update(crc, &b, 1);
    Emit(b);
  }
  crc = bsl_crc32_final(crc);
  for (unsigned i = 0; i < 4u; ++i) {
    Emit(static_cast<unsigned char>(crc >> (8u * i)));
  }
  if (GroupFill != 0u) {
    FlushGroup();
  }
}

}  // namespace

// The select in HeaderBlock (1 or 2, answered 0xCC): refuse it, or take the
// partition (its sector table checked; the erase comes with the program
// header). True when the data phase may follow.
static bool SelectAnswered() {
  const unsigned char p = HeaderBlock[2];
  const unsigned char refused = Refusal(p);
  if (refused != 0) {
    SendFinal(refused);
    return false;
  }
  flash_status = p;
  const uint32_t start = bsl_partition_start(p);
  const bool usable = TableInPartition(TableOf(p), start);
  SendFinal(usable ? BSL_ACK : BSL_ERR_ERASE);
  addr = start;
  return usable;
}

// The image's pages from the partition start, each erased unless it reads
// erased; true when all are.
static bool ErasePages(uint32_t start, uint32_t length) {
  for (uint32_t page = start; page < start + length; page += SARNET_PAGE_SIZE) {
    if (!PageErased(page)) {
      return false;
    }
  }
  return true;
}

// The program header's reply. With a length and a gateway that polls: 0x50 at
// once, each page erased just before its write. With a length and a gateway
// with fixed waits (sized for a partition's erase after 0xCC, one page's
// program after 0xBB): 0xCC, the image's pages erased, then 0x50 or 0xFB. A
// classic header (no length): 0xCC, the whole partition erased through its
// sector table, then 0x55 or 0xFB. kBlockOk when the data phase follows,
// kBlockRejected after a failed erase (the partition needs a new select),
// kBlockLost.
static int ProgramHeaderAnswered(uint32_t imageLength) {
  RunStart(imageLength, imageLength != 0u && GatewayPolls != 0u);
  if (Run.eraseEach) {
    return SendReply(BSL_ACK_CHECKED);
  }
  // A board with a key erases nothing before the manifest block (ManifestAnswer).
  if (SIGN_Required()) {
    return SendReply(imageLength != 0u ? BSL_ACK_CHECKED : BSL_ACK);
  }
  if (SendReply(BSL_ERASE_PENDING) < 0) {
    return kBlockLost;
  }
  const uint32_t start = bsl_partition_start(flash_status);
  const bool erased = imageLength != 0u ? ErasePages(start, imageLength) : EraseSector(TableOf(flash_status)) != 0;
  SendFinal(!erased ? BSL_ERR_ERASE : imageLength != 0u ? BSL_ACK_CHECKED : BSL_ACK);
  return erased ? kBlockOk : kBlockRejected;
}

// A checked data block in DataFlash for the page at `page`, its 0xBB sent:
// the final reply and the page's flash work. With a gateway that waits for
// the ready marker the reply goes first (a failure is told at the next block:
// `owed`), else after the work. 0 = the page is programmed (or was left for
// an earlier failure); else the failure.
static unsigned char DataBlockAnswered(uint32_t page, uint32_t start, unsigned char owed) {
  if (ReadyPolls == 0u) {
    const unsigned char r = PageWork(page, start);
    SendFinal(r);
    return r == BSL_ACK ? 0u : r;
  }
  SendFinal(owed != 0u ? owed : BSL_ACK);
  if (owed != 0u) {
    return owed;
  }
  EraseNextStatusPage();
  const unsigned char r = PageWork(page, start);
  return r == BSL_ACK ? 0u : r;
}

// The reply to a manifest block (the first data block) after a program header of
// `signedLength`: on a board with a key its check, then, for a gateway with fixed waits, the
// erase of the image's pages the program header left to it (to a polling gateway each page is
// erased just before its write, as always).
static unsigned char ManifestAnswer(uint32_t signedLength) {
  if (!SIGN_Required()) {
    return BSL_ACK;  // a board without a key takes any image: the manifest is just not needed
  }
  const unsigned char verdict = SIGN_CheckManifest(DataFlash, signedLength);
  if (verdict != BSL_ACK || Run.eraseEach) {
    return verdict;
  }
  return ErasePages(bsl_partition_start(flash_status), signedLength) ? BSL_ACK : BSL_ERR_ERASE;
}

extern "C" __attribute__((section(".Sarnet.Stage2Entry"), noreturn)) void Sarnet_Stage2(void) {
  // 1 while flash_status names a partition erased by the last select of this
  // session: only then is a program header taken.
  int validRange = 0;
  if (HeaderBlock[1] == BSL_MODE_QUERY) {
    AnswerQuery();
  } else {
    validRange = SelectAnswered() ? 1 : 0;
  }
  // A page failed or was refused, or a data phase ended early, since the
  // erase: the partition must not be recorded.
  int pageFailed = 0;
  uint32_t imageLength = 0, imageCrc = 0;
  RunStart(0u, false);

  for (;;) {
    const int h = WaitForHeader();
    if (NewSession) {
      NewSession = 0;
      validRange = 0;
    }
    if (h == kBlockEnd) {
      // The host ends the session without an update: back to the recorded
      // application, nothing written.
      HandBack();
    }
    if (h != kBlockOk) {
      continue;
    }

    if (HeaderBlock[1] == BSL_MODE_QUERY) {
      if (SendReply(BSL_ERASE_PENDING) == kBlockOk) {
        AnswerQuery();
      }
      continue;
    }
    if (HeaderBlock[1] == BSL_MODE_SELECT_PARTITION) {
      validRange = 0;
      if (!SelectPending()) {
        continue;
      }
      validRange = SelectAnswered() ? 1 : 0;
      pageFailed = 0;
      continue;
    }
    // Program header; its address is not used: pages follow on at addr.
    imageLength = Be32(HeaderBlock + BSL_HEADER_LENGTH_AT);
    imageCrc = Be32(HeaderBlock + BSL_HEADER_CRC_AT);
    if (!validRange || (imageLength & (SARNET_PAGE_SIZE - 1u)) != 0u || imageLength > BSL_PARTITION_SIZE) {
      SendReply(BSL_ERR_ADDRESS);
      continue;
    }
    const int answered = ProgramHeaderAnswered(imageLength);
    if (answered != kBlockOk) {
      pageFailed = 1;
      validRange = answered == kBlockRejected ? 0 : validRange;
      continue;
    }
    const uint32_t start = bsl_partition_start(flash_status);
    // On a board with a key the first block must be the manifest block, and no page is taken
    // before it was accepted (nothing is erased until then).
    int manifestDue = 1;
    Run.failed = 0;
    int r;
    for (;;) {
      // No page before an accepted manifest on a board with a key: nothing erased, nothing written.
      const bool unsignedPage = SIGN_Required() && (manifestDue || pageFailed);
      // A page to be programmed may be erased between the block's frames.
      const bool worked = Run.failed == 0u && !unsignedPage && PageInPartition(addr, start);
      if ((r = WaitForDataBlock(worked ? HeldWork : nullptr)) != kBlockOk) {
        break;
      }
      if (DataRx[1] == BSL_MANIFEST_TAG) {
        const unsigned char answer = manifestDue ? ManifestAnswer(imageLength) : BSL_ERR_ADDRESS;
        SendFinal(answer);
        manifestDue = 0;
        if (answer != BSL_ACK) {
          pageFailed = 1;
        }
        continue;
      }
      if (unsignedPage) {
        SendFinal(BSL_ERR_UNSIGNED);
        manifestDue = 0;
        pageFailed = 1;
        continue;
      }
      manifestDue = 0;
      if (SIGN_Required()) {
        // Hashed before the page's reply goes out: with a gateway that does not wait for the
        // ready marker the host's next block follows at once.
        SIGN_Page(DataFlash, addr - start);
      }
      const unsigned char f = DataBlockAnswered(addr, start, Run.failed);
      Run.failed = Run.failed != 0u ? Run.failed : f;
      addr += SARNET_PAGE_SIZE;
    }
    pageFailed |= Run.failed != 0u ? 1 : 0;
    if (r == kBlockEnd && SendReply(BSL_ERASE_PENDING) == kBlockOk) {
      // Pending, as the status page rewrite outlasts the older gateway's
      // wait after 0xBB; restarted whether recorded or not.
      unsigned char reply = pageFailed ? BSL_ERR_PROGRAM : BSL_ACK;
      if (reply == BSL_ACK && SIGN_Required()) {
        reply = SIGN_Finish(start);
      }
      if (reply == BSL_ACK) {
        reply = Commit(flash_status, imageCrc);
      }
      ReplyTaken(reply);
      if (reply == BSL_ACK) {
        // The page just superseded is erased now, with the reply already on its way
        // and the new state standing in the other page: the new image's confirm
        // then only programs (no erase with its interrupts off). A cut here costs
        // nothing but that saving.
        (void)XMC1300_PFLASH_ErasePage(BSL_STATUS_AREA_ADDR +
                                       BSL_STATUS_PAGE_LEN * bsl_status_next_index(Area()));
      }
      RestartChip();
    }
    // The data phase ended early (error reply sent, block lost or a new
    // session): the page stream has a hole, so this partition is never
    // recorded before a new select erases it.
    pageFailed = 1;
    if (NewSession) {
      NewSession = 0;
      validRange = 0;
    }
  }
}
