// Host side of the loader block protocol: the handshake, the four block
// operations and the HEX download driver. Everything here talks to the board
// only through TComPort::link (halvex/link.h).
#ifndef HALVEX_BSL_H
#define HALVEX_BSL_H

#include <cstddef>
#include <cstdint>

#include "halvex/link.h"

struct TBslHeader {
  uint8_t mode;      // BSL_MODE_PROGRAM or BSL_MODE_SELECT_PARTITION
  uint32_t address;  // program header: block start; select header: partition << 24
  // Program header only: the image's length (whole pages) and CRC-32 of the
  // pages as sent; length 0 asks for no check.
  uint32_t length = 0;
  uint32_t crc = 0;
};

struct TBslData {
  const uint8_t* page;  // 256 bytes, owned by the caller
  uint8_t tag;          // always BSL_DATA_TAG
};

class DownloadObserver;
struct HexImage;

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
  // An image the caller has already read and checked for `partition`; then
  // hexPath is not read again. nullptr: read hexPath.
  const HexImage* image = nullptr;
};

// What a download reports while it runs. Called from the downloading thread.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  // The file was read and accepted: pageCount pages of 256 bytes will follow.
  virtual void ImageAccepted(uint32_t /*baseAddress*/, uint32_t /*pageCount*/) {}
  // The program header was accepted; `checked`: with BSL_ACK_CHECKED, the
  // flasher checks length and CRC-32 before it records the partition.
  virtual void ProgramHeaderAccepted(bool /*checked*/) {}
  virtual void PageStarting(uint32_t address, uint32_t index, uint32_t pageCount) = 0;
  virtual void PageDone(uint32_t address, uint32_t index, uint32_t pageCount) = 0;
  // The final end block was acknowledged.
  virtual void Finished() = 0;
  // The file was missing or refused (result 241); `why` is one line.
  virtual void FileRefused(const char* why) = 0;
};

// ']' out, ']' back. Discards stale input first and accepts ']' anywhere in
// the answer (a gateway that was not reset relays the byte to a flasher that
// answers ']', after stray bytes); without one it waits until the line has
// been quiet for BSL_HOST_QUIET_MS and tries once more. 0,
// HOST_ERR_BSL_INIT, HOST_ERR_INTERRUPTED or HOST_ERR_PORT_LOST.
uint32_t BSL_Init(TComPort* port);

// Reads and drops bytes until none came for quietMs (bounded: a line that
// never stops ends it too). False when the line has gone.
bool BSL_WaitQuiet(TComPort* port, uint32_t quietMs);

enum class THandBack {
  Restarted,   // the flasher answered ']' and the end block 0x55: it restarts into its application
  OldFlasher,  // no ']' or a refused end block: a flasher that cannot be handed back; power-cycle it
  LinkDown,    // the line has gone; nothing was sent
};

// Ends a session that did not update: quiet BSL_HOST_QUIET_MS (a half-sent
// block is dropped), ']' (a new session at the header wait), then an end
// block there. The end block goes out only after ']' came back, so it never
// lands inside a data phase. Ignores port->cancel (it runs after Ctrl-C).
THandBack BSL_HandBack(TComPort* port);
// How long BSL_HandBack takes at most on a line that carries nothing but the
// answers: what a second Ctrl-C waits for.
uint32_t BSL_HandBackBoundMs(const TComPort& port);

// The blocks whose reply halvex reads (a data block has two, one per frame).
enum class TBslBlock : uint8_t { Select, ProgramHeader, DataFrame, EndBlock };

// What one reply means after one kind of block: the result code the
// operation returns (0 accepted, otherwise the reply itself) and where the
// target stands then.
struct TBslReply {
  uint8_t reply;
  uint32_t result;
  BslPhase phase;
};

// Every reply that means something after a kind of block: the one place that
// says which reply means what. A byte not in it gives HOST_ERR_UNKNOWN and
// tells nothing about the target. `count` entries.
const TBslReply* BSL_ReplyTable(TBslBlock block, size_t* count);
// The entry for `reply` after `block`, or nullptr.
const TBslReply* BSL_FindReply(TBslBlock block, uint8_t reply);

// Each returns 0, the flasher's error reply unchanged, HOST_ERR_UNKNOWN, or
// HOST_ERR_INTERRUPTED / HOST_ERR_PORT_LOST when no reply came because of
// port->cancel or a line that went away. A program header carries length and
// CRC when the header says so (bsl_build_program_header).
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
// partition's start to its last used page, and one end block. Stops with
// HOST_ERR_INTERRUPTED before the next block once port->cancel is set; the
// end block is never sent then.
uint32_t BSL_DownloadHexFile(TComPort* port, TDownloadOptions options);

#endif  // HALVEX_BSL_H
