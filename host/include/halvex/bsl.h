// Host side of the loader block protocol: the handshake, the four block
// operations and the HEX download driver. Everything here talks to the board
// only through TComPort::link (halvex/link.h).
#ifndef HALVEX_BSL_H
#define HALVEX_BSL_H

#include <cstdint>

#include "halvex/link.h"

struct TBslHeader {
  uint8_t mode;      // BSL_MODE_PROGRAM or BSL_MODE_SELECT_PARTITION
  uint32_t address;  // program header: block start; select header: partition << 24
};

struct TBslData {
  const uint8_t* page;  // 256 bytes, owned by the caller
  uint8_t tag;          // always BSL_DATA_TAG
};

class DownloadObserver;

struct TDownloadOptions {
  uint8_t showProgress;  // 1 = report each page
  uint8_t partition;     // 1 or 2
  uint8_t interfaceNo;   // 1 = ASC, the only interface
  const char* hexPath;
  // Pause after the second frame of each data block before its reply is read.
  // The dialogue keeps the classic 1000 ms; option mode defaults to 0.
  uint32_t pagePauseMs = 1000;
  // Receives progress and the reason a file was refused; nullptr prints the
  // classic progress lines on stdout and the reason on stderr.
  DownloadObserver* observer = nullptr;
};

// What a download reports while it runs. Called from the downloading thread.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  // The file was read and accepted: pageCount pages of 256 bytes will follow.
  virtual void ImageAccepted(uint32_t /*baseAddress*/, uint32_t /*pageCount*/) {}
  virtual void PageStarting(uint32_t address, uint32_t index, uint32_t pageCount) = 0;
  virtual void PageDone(uint32_t address, uint32_t index, uint32_t pageCount) = 0;
  // The final end block was acknowledged.
  virtual void Finished() = 0;
  // The file was missing or refused (result 241); `why` is one line.
  virtual void FileRefused(const char* why) = 0;
};

// ']' out, ']' back. 0 or HOST_ERR_BSL_INIT.
uint32_t BSL_Init(TComPort* port);

// Each returns 0, the flasher's error reply unchanged, or HOST_ERR_UNKNOWN.
uint32_t BSL_SendHeaderBlock(TComPort* port, TBslHeader header);
// Partition 1 or 2; any other number sends nothing and gives HOST_ERR_UNKNOWN.
uint32_t BSL_SelectPartition(TComPort* port, TDownloadOptions options);
// Sends both frames whatever the first reply was; pauses pagePauseMs after the
// second. The first reply that is not BSL_ACK decides the error code.
uint32_t BSL_SendDataBlock(TComPort* port, TBslData data, uint32_t pagePauseMs = 1000);
uint32_t BSL_SendEOTBlock(TComPort* port);

// One download attempt (the dialogue calls it again after BSL_ERR_PARTITION;
// option mode is BSL_Init, then this with pagePauseMs 0 and the read bound of
// --timeout). Reads and checks the whole file first (241 if it is
// missing or would be stored wrongly, before any byte is sent), then selects
// the partition, sends one program header, one data block per page from the
// partition's start to its last used page, and one end block.
uint32_t BSL_DownloadHexFile(TComPort* port, TDownloadOptions options);

#endif  // HALVEX_BSL_H
