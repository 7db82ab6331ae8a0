// Sarnet: the SRAM flasher. Entered from the application's SPI receive
// interrupt after the start byte; runs on the application's stack, clock,
// veneers and SPI slave set-up, polls the channel and ends with a restart.
//
// A header wait alternates with selects (erase a partition) and program
// headers (data phase: one page per data block at consecutive addresses).
// A correct end block in the data phase commits: the image is checked (header
// rule, CRC), the partition's record goes into the status page, which is read
// back, and only then is the final reply placed and the chip restarted.
#include <XMC1300.h>
#include <bsl_image.h>
#include <bsl_protocol.h>

#include "SPI/SPI.h"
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

// The image rule of bsl_image.h in the flasher's own, smaller form (a bitwise
// CRC-32 instead of the table, words read in place: the records lie word-
// aligned in flash and in the page image). Same results; slower (about 30 ms
// per 16 KB), which the pending replies cover.
uint32_t Crc32(const uint8_t* p, uint32_t n) {
  uint32_t c = BSL_CRC32_INIT;
  while (n-- != 0u) {
    c ^= *p++;
    for (unsigned k = 0; k < 8u; ++k) {
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
  }
  return bsl_crc32_final(c);
}

const uint32_t* Words(const uint8_t* p) { return reinterpret_cast<const uint32_t*>(p); }

// Partition q's record in the status page (length, crc, sequence, check), or
// null when there is none (bsl_record_read).
const uint32_t* Record(unsigned char q) {
  const uint32_t* r = Words(StatusAddr + bsl_record_offset(q));
  if (r[3] != (Crc32(reinterpret_cast<const uint8_t*>(r), 12) ^ BSL_RECORD_SALT) || r[0] < 8u ||
      r[0] > BSL_PARTITION_SIZE) {
    return nullptr;
  }
  return r;
}

// bsl_partition_trusted on the flash as it lies.
bool Trusted(unsigned char q) {
  const uint32_t start = bsl_partition_start(q);
  if (!bsl_image_bytes_start_ok(Flash(start), start)) {
    return false;
  }
  const uint32_t* r = Record(q);
  return r == nullptr || Crc32(Flash(start), r[0]) == r[1];
}

// bsl_boot_choice: the partition the start-up stage would start (0: none).
unsigned char BootChoice() {
  const unsigned char first = *StatusAddr == 2 ? 2 : 1;
  if (Trusted(first)) {
    return first;
  }
  return Trusted(3 - first) ? 3 - first : 0;
}

// The commit of partition p after a correct end block: the final reply.
// imageLength/imageCrc come from the program header (length 0: no check, the
// record covers the pages programmed).
unsigned char Commit(unsigned char p, uint32_t imageLength, uint32_t imageCrc) {
  const uint32_t start = bsl_partition_start(p);
  const uint32_t length = imageLength != 0u ? imageLength : addr - start;
  if (!bsl_image_bytes_start_ok(Flash(start), start)) {
    return BSL_ERR_PROGRAM;
  }
  const uint32_t crc = Crc32(Flash(start), length);
  if (imageLength != 0u && crc != imageCrc) {
    return BSL_ERR_PROGRAM;
  }
  // Page image: byte 0 names the partition, its record follows with the next
  // sequence number; the other partition's record is kept if it is one.
  uint32_t* page = reinterpret_cast<uint32_t*>(DataFlash);
  for (unsigned i = 0; i < BSL_STATUS_PAGE_LEN / 4u; ++i) {
    page[i] = 0xFFFFFFFFu;
  }
  uint32_t sequence = 0;
  for (unsigned char q = 1; q <= 2; ++q) {
    const uint32_t* r = Record(q);
    if (r != nullptr) {
      if (r[2] > sequence) {
        sequence = r[2];
      }
      if (q != p) {
        for (unsigned i = 0; i < 4u; ++i) {
          page[4u * q + i] = r[i];
        }
      }
    }
  }
  DataFlash[0] = p;
  uint32_t* mine = page + 4u * p;
  mine[0] = length;
  mine[1] = crc;
  mine[2] = sequence + 1u;
  mine[3] = Crc32(reinterpret_cast<const uint8_t*>(mine), 12) ^ BSL_RECORD_SALT;
  if (XMC1300_PFLASH_ProgramPage(BSL_STATUS_PAGE_ADDR, DataFlash) != 0) {
    return BSL_ERR_PROGRAM;
  }
  return SameAsFlash(BSL_STATUS_PAGE_ADDR, DataFlash) ? BSL_ACK : BSL_ERR_VERIFY;
}

}  // namespace

// The compiler turns fill and copy loops into these; no C library is linked.
extern "C" __attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void* memset(void* d, int c, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(d);
  while (n-- != 0u) {
    *p++ = static_cast<unsigned char>(c);
  }
  return d;
}

int main(void) {
  LinkStart();
  // 1 while flash_status names a partition erased by the last select of this
  // session: only then is a program header taken.
  int validRange = 0;
  // A page failed or was refused, or a data phase ended early, since the
  // erase: the partition must not be recorded.
  int pageFailed = 0;
  uint32_t imageLength = 0, imageCrc = 0;

  for (;;) {
    const int h = WaitForHeader();
    if (NewSession) {
      NewSession = 0;
      validRange = 0;
    }
    if (h == kBlockEnd) {
      // The host ends the session without an update: back to the recorded
      // application, nothing written.
      ReplyAndRestart(BSL_ACK);
    }
    if (h != kBlockOk) {
      continue;
    }

    if (HeaderBlock[1] == BSL_MODE_SELECT_PARTITION) {
      validRange = 0;
      const unsigned char p = HeaderBlock[2];
      if (p != 1 && p != 2) {
        // Answered, so that the host is not left waiting and the link stays in step.
        SendReply(BSL_ERR_ADDRESS);
        continue;
      }
      // Which partition the start-up stage would start takes CRCs over the
      // partitions: too long for the gap before the pair's second transfer,
      // so the verdict is a final reply like the erase's.
      if (SendReply(BSL_ERASE_PENDING) < 0) {
        continue;
      }
      if (p == BootChoice()) {
        SendFinal(BSL_ERR_PARTITION);
        continue;
      }
      flash_status = p;
      const auto* table = reinterpret_cast<const TSectorTableEntry*>(p == 1 ? kSectorTable1 : kSectorTable2);
      const uint32_t start = bsl_partition_start(p);
      const bool erased = TableInPartition(table, start) && EraseSector(table) != 0;
      SendFinal(erased ? BSL_ACK : BSL_ERR_ERASE);
      addr = start;
      validRange = erased ? 1 : 0;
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
    if (SendReply(imageLength != 0u ? BSL_ACK_CHECKED : BSL_ACK) < 0) {
      continue;
    }
    const uint32_t start = bsl_partition_start(flash_status);
    int r;
    while ((r = WaitForDataBlock()) == kBlockOk) {
      if (!PageInPartition(addr, start)) {
        SendFinal(BSL_ERR_ADDRESS);  // an over-long image never reaches past its partition
        pageFailed = 1;
      } else if (!ProgramFlashPage(addr, DataFlash)) {
        pageFailed = 1;
      }
      addr += SARNET_PAGE_SIZE;
    }
    if (r == kBlockEnd && SendReply(BSL_ERASE_PENDING) == kBlockOk) {
      // Pending, as the status page rewrite outlasts the older gateway's
      // wait after 0xBB; restarted whether recorded or not.
      ReplyAndRestart(pageFailed ? BSL_ERR_PROGRAM : Commit(flash_status, imageLength, imageCrc));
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
