// Sarnet: the SRAM flasher. Entered from the application's SPI receive
// interrupt after the start byte; runs on the application's stack, clock,
// veneers and SPI slave set-up, polls the channel and ends with a reset.
//
// A header wait alternates with selects (erase a partition) and program
// headers (data phase: one page per data block at consecutive addresses).
// After a correct end block the partition is recorded in the status page and
// the chip is reset.
#include <XMC1300.h>
#include <bsl_protocol.h>

#include "SPI/SPI.h"
#include "flasher.h"

TSectorTableEntry* XMC1000_FLASH1_SectorTable;
TSectorTableEntry* XMC1000_FLASH2_SectorTable;
unsigned char flash_status;
uint32_t addr;
unsigned char* StatusAddr = reinterpret_cast<unsigned char*>(0x1000D000u);

namespace {

constexpr uint32_t kSectorTable1 = 0x1000C000u;
constexpr uint32_t kSectorTable2 = 0x1000C100u;
constexpr uint32_t kStatusPage = 0x1000D000u;
constexpr unsigned kMaxTableEntries = 32;  // a table with its end record fills 256 bytes

uint32_t PartitionStart(unsigned char p) {
  return p == 1 ? BSL_PARTITION1_START : BSL_PARTITION2_START;
}

// True when every sector the table would erase lies inside the partition
// from `start` and the table ends within its 256 bytes, so a damaged table can
// never erase the running image, the tables or the status page.
bool TableInPartition(const TSectorTableEntry* table, uint32_t start) {
  for (unsigned n = 0; n < kMaxTableEntries; ++n) {
    if (table[n].Size == 0u) {
      return true;
    }
    const uint32_t a = table[n].StartAddr;
    if (a < start || a > start + BSL_PARTITION_SIZE - SARNET_SECTOR_SIZE) {
      return false;
    }
  }
  return false;
}

bool PageInPartition(uint32_t page, uint32_t start) {
  return page >= start && page <= start + BSL_PARTITION_SIZE - SARNET_PAGE_SIZE;
}

}  // namespace

int main(void) {
  XMC1000_FLASH1_SectorTable = reinterpret_cast<TSectorTableEntry*>(kSectorTable1);
  XMC1000_FLASH2_SectorTable = reinterpret_cast<TSectorTableEntry*>(kSectorTable2);
  // 1 while the partition named by flash_status was erased successfully by
  // the last select header of this run: only then is a program header taken,
  // so a partition whose erase failed (or an address left over from a refused
  // select) is never programmed or recorded.
  int validRange = 0;
  // A page of the selected partition failed or was refused, or a data phase
  // ended in an error, since its erase: the partition must not be recorded.
  int pageFailed = 0;

  for (;;) {
    if (!WaitForHeader()) {
      continue;
    }

    if (HeaderBlock[1] == BSL_MODE_SELECT_PARTITION) {
      validRange = 0;
      flash_status = *StatusAddr;
      const unsigned char p = HeaderBlock[2];
      if (p == flash_status) {
        SendReply(BSL_ERR_PARTITION);
        continue;
      }
      if (p != 1 && p != 2) {
        // Answered, so that the host is not left waiting and the link stays
        // in step.
        SendReply(BSL_ERR_ADDRESS);
        continue;
      }
      flash_status = p;
      const TSectorTableEntry* table = p == 1 ? XMC1000_FLASH1_SectorTable : XMC1000_FLASH2_SectorTable;
      SendReply(BSL_ERASE_PENDING);
      const uint32_t start = PartitionStart(p);
      const bool erased = TableInPartition(table, start) && EraseSector(table) != 0;
      SendReply(erased ? BSL_ACK : BSL_ERR_ERASE);
      addr = table[0].StartAddr;
      validRange = erased ? 1 : 0;
      pageFailed = 0;
      continue;
    }

    // Program header; its address is not used: pages follow on at addr.
    if (!validRange) {
      SendReply(BSL_ERR_ADDRESS);
      continue;
    }
    SendReply(BSL_ACK);
    const uint32_t start = PartitionStart(flash_status);
    while (WaitForDataBlock()) {
      if (!PageInPartition(addr, start)) {
        SendReply(BSL_ERR_ADDRESS);  // an over-long image never reaches past its partition
        pageFailed = 1;
      } else if (!ProgramFlashPage(addr, DataFlash)) {
        pageFailed = 1;
      }
      addr += SARNET_PAGE_SIZE;
    }

    if (DataRx[0] != BSL_BLOCK_EOT) {
      // The error reply is out; this extra reply stays in the transmit buffer.
      SendReply(BSL_BYTE_OK);
      // The page stream has a hole now, and the rest of the block is read as
      // headers: a stray end block in it must not record the partition.
      pageFailed = 1;
      continue;
    }
    if (pageFailed) {
      SendReply(BSL_ERR_PROGRAM);  // the partition is incomplete: not recorded
      continue;
    }
    SendReply(BSL_ACK);
    // Status page image: byte 0 names the partition; the rest is filler.
    DataFlash[0] = flash_status;
    for (unsigned i = 1; i < SARNET_PAGE_SIZE; ++i) {
      DataFlash[i] = 0xFF;
    }
    if (XMC1300_PFLASH_ProgramPage(kStatusPage, DataFlash) == 0) {
      NVIC_SystemReset();
    }
    // Write failed: the previous partition stays recorded; wait for a header.
  }
}
