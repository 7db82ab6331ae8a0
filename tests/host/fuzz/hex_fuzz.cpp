// libFuzzer target for the HEX reader. Byte 0 picks the partition, the rest
// is the file. Besides the sanitizers it checks what an accepted image must
// satisfy before a single block of it may be sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvex/hex.h"

namespace {
HexImage image;

void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t partition = (data[0] & 1) != 0 ? 1 : 2;
  HexProblem problem;
  const bool ok = HEX_ParseImage(reinterpret_cast<const char*>(data + 1), size - 1, partition, &image, &problem);
  Check(std::memchr(problem.text, '\0', sizeof(problem.text)) != nullptr);
  if (!ok) {
    Check(problem.text[0] != '\0');  // every refusal says why
    return 0;
  }
  Check(problem.text[0] == '\0');
  Check(image.baseAddress == HEX_PartitionStart(partition));
  Check(image.pageCount >= 1 && image.pageCount <= BSL_PARTITION_SIZE / BSL_PAGE_LEN);
  Check(image.dataBytes >= 1 && image.dataBytes <= BSL_PARTITION_SIZE);
  Check(image.dataBytes <= image.pageCount * BSL_PAGE_LEN);
  for (size_t i = image.pageCount * BSL_PAGE_LEN; i < BSL_PARTITION_SIZE; ++i) Check(image.bytes[i] == 0);
  return 0;
}
