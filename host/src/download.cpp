// The HEX download driver: check the file, then stream it page by page.
#include <cstdio>
#include <memory>

#include "bsl_image.h"
#include "bsl_manifest.h"
#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/errors.h"
#include "halvex/hex.h"

namespace {

// The classic console output: one line per page on stdout, reasons on stderr.
class ClassicProgress final : public DownloadObserver {
 public:
  void ProgramHeaderAccepted(bool checked) override {
    if (!checked) return;
    std::printf("\nthe target checks the image");
    std::fflush(stdout);
  }
  void PageStarting(uint32_t address, uint32_t, uint32_t) override {
    std::printf("\nProgramming data block to address 0x%08X... ", static_cast<unsigned>(address));
    std::fflush(stdout);
  }
  void PageDone(uint32_t, uint32_t, uint32_t) override {
    std::printf("done");
    std::fflush(stdout);
  }
  void Finished() override {
    std::printf("\n");
    std::fflush(stdout);
  }
  void FileRefused(const char* why) override {
    std::fflush(stdout);
    std::fprintf(stderr, "\nhexfile refused: %s\n", why);
  }
};

}  // namespace

// A signed image's manifest page goes first, as the manifest block (bsl_protocol.h): a board
// with a key checks it before it erases anything. An unsigned image sends none.
static uint32_t SendManifestBlock(TComPort* port, const HexImage& image, uint32_t pagePauseMs) {
  const int32_t at = bsl_manifest_offset(image.pageCount * static_cast<uint32_t>(BSL_PAGE_LEN));
  BslManifest m{};
  if (at < 0 || bsl_manifest_read(image.bytes + at, static_cast<uint32_t>(at), &m) != BslManifestParse::Ok) return 0;
  return BSL_SendDataBlock(port, TBslData{image.bytes + at, BSL_MANIFEST_TAG}, pagePauseMs);
}

uint32_t BSL_DownloadHexFile(TComPort* port, TDownloadOptions options) {
  ClassicProgress classic;
  DownloadObserver* observer = options.observer != nullptr ? options.observer : &classic;
  if (options.partition != 1 && options.partition != 2) return HOST_ERR_UNKNOWN;

  // The whole file is read and judged before the first block: a missing or
  // refused file must leave the target exactly as it was.
  std::unique_ptr<HexImage> loaded;
  const HexImage* image = options.image;
  if (image == nullptr || image->baseAddress != HEX_PartitionStart(options.partition)) {
    loaded = std::make_unique<HexImage>();
    HexProblem problem;
    const char* path = options.hexPath != nullptr ? options.hexPath : "";
    if (!HEX_LoadImage(path, options.partition, loaded.get(), &problem)) {
      observer->FileRefused(problem.text);
      return HOST_ERR_HEXFILE;
    }
    image = loaded.get();
  }
  observer->ImageAccepted(image->baseAddress, image->pageCount);

  uint32_t result = BSL_SelectPartition(port, options);
  if (result != 0) return result;

  // The flasher writes pages one after another from the partition's start and
  // ignores this address; the image was checked to begin there, and address
  // gaps are sent as zero pages, so every page lands at its own address.
  // Length and CRC-32 of exactly the pages that follow, so a flasher that
  // checks can refuse to record anything else.
  const uint32_t length = image->pageCount * static_cast<uint32_t>(BSL_PAGE_LEN);
  TBslHeader program{BSL_MODE_PROGRAM, image->baseAddress, length, bsl_crc32(image->bytes, length)};
  result = BSL_SendHeaderBlock(port, program);
  if (result != 0) return result;
  if (options.showProgress) observer->ProgramHeaderAccepted(port->lastReply == BSL_ACK_CHECKED);

  result = SendManifestBlock(port, *image, options.pagePauseMs);
  if (result != 0) return result;

  uint8_t writeBuffer[BSL_PAGE_LEN];
  const TBslData bslData{writeBuffer, BSL_DATA_TAG};
  for (uint32_t index = 0; index < image->pageCount; ++index) {
    const uint32_t pageAddress = image->baseAddress + index * static_cast<uint32_t>(BSL_PAGE_LEN);
    for (size_t i = 0; i < BSL_PAGE_LEN; ++i) writeBuffer[i] = image->bytes[index * BSL_PAGE_LEN + i];
    if (options.showProgress) observer->PageStarting(pageAddress, index, image->pageCount);
    result = BSL_SendDataBlock(port, bslData, options.pagePauseMs);
    if (result != 0) return result;
    if (options.showProgress) observer->PageDone(pageAddress, index, image->pageCount);
  }

  result = BSL_SendEOTBlock(port);
  if (result != 0) return result;
  if (options.showProgress) observer->Finished();
  return 0;
}
