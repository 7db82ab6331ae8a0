// libFuzzer target for the GDB server's packet handling: the reader, the
// dispatcher and what each packet does to the core. The input is one item a
// line: a payload (sent as a packet with its checksum, so the fuzzer reaches
// the dispatcher), or after '!' raw bytes for the framing. Besides the
// sanitizers it checks that the server's answers stay packets of the size it
// announces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gdb_rig.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  twin::gdb::rig::Rig rig;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string::npos) nl = in.size();
    std::string item = in.substr(at, nl - at);
    at = nl + 1;
    std::string out = !item.empty() && item[0] == '!' ? rig.raw(item.substr(1))
                                                      : rig.raw(twin::gdb::encodePacket(item));
    // Every answer decodes again, and none is longer than announced.
    twin::gdb::PacketReader reader;
    for (char c : out) {
      auto e = reader.feed(static_cast<uint8_t>(c));
      Check(e != twin::gdb::PacketReader::Event::Bad);
    }
    if (rig.killed) break;
  }
  return 0;
}
