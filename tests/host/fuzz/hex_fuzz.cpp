// libFuzzer target for the HEX reader. Byte 0 picks the partition, the rest
// is the file. Besides the sanitizers it checks what an accepted image must
// satisfy before a single block of it may be sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bsl_image.h"
#include "halvex/hex.h"

namespace {
HexImage image;

void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 0: the partition the image is linked for.
  const uint8_t partition = static_cast<uint8_t>(data[0] % 3);
  HexProblem problem;
  const bool ok = HEX_ParseImage(reinterpret_cast<const char*>(data + 1), size - 1, partition, &image, &problem);
  Check(std::memchr(problem.text, '\0', sizeof(problem.text)) != nullptr);
  if (!ok) {
    Check(problem.text[0] != '\0');  // every refusal says why
    return 0;
  }
  Check(problem.text[0] == '\0');
  Check(partition == 0 ? (image.baseAddress == BSL_PARTITION1_START || image.baseAddress == BSL_PARTITION2_START)
                       : image.baseAddress == HEX_PartitionStart(partition));
  // Nothing the start-up stage would refuse to start is ever sent.
  Check(bsl_image_bytes_start_ok(image.bytes, image.baseAddress));
  Check(image.pageCount >= 1 && image.pageCount <= BSL_PARTITION_SIZE / BSL_PAGE_LEN);
  Check(image.dataBytes >= 1 && image.dataBytes <= BSL_PARTITION_SIZE);
  Check(image.dataBytes <= image.pageCount * BSL_PAGE_LEN);
  for (size_t i = image.pageCount * BSL_PAGE_LEN; i < BSL_PARTITION_SIZE; ++i) Check(image.bytes[i] == 0);
  return 0;
}
