// bench-twin: how fast the two-chip bench runs, as ratios of virtual time to
// wall time. Prints figures only (no pass/fail). Uses the real images from
// XFU_FIRMWARE_DIR (or the directory given as the first argument).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bsl_protocol.h"
#include "twin/bench/bench.h"

using namespace twin::bench;
using twin::xmc1300::HexImage;

namespace {
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
struct Phase {
  const char* name;
  double wall0, virt0;
  uint64_t instr0;
};
uint64_t instructions(Bench& b) { return b.gateway().cpu().instructions() + b.target().cpu().instructions(); }
Phase begin(const char* name, Bench& b) { return {name, wallSeconds(), double(b.now()) / 1e12, instructions(b)}; }
void end(const Phase& p, Bench& b) {
  double wall = wallSeconds() - p.wall0, virt = double(b.now()) / 1e12 - p.virt0;
  double mips = double(instructions(b) - p.instr0) / wall / 1e6;
  std::printf("%-44s virtual %8.3f s  wall %7.3f s  ratio %8.1fx real time  %8.1f M instr/s (emulated, fast-forward included)\n", p.name, virt, wall,
              virt / wall, mips);
}
int sendBlock(Bench& b, const uint8_t* d, size_t n) {
  b.pcWrite(std::vector<uint8_t>(d, d + n));
  std::vector<uint8_t> r;
  return b.pcReadBytes(1, r, 3000 * kPsPerMs) ? r[0] : -1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : XFU_FIRMWARE_DIR;
  struct stat st;
  for (const char* f : {"/gateway-provision.hex", "/target-provision-nokey.hex"})
    if (stat((dir + f).c_str(), &st) != 0) {
      std::printf("bench-twin: %s%s missing; build the firmware preset first (or pass the image directory)\n",
                  dir.c_str(), f);
      return 0;
    }
  Bench b;
  std::string err;
  if (!b.loadHex(b.gateway(), dir + "/gateway-provision.hex", err) ||
      !b.loadHex(b.target(), dir + "/target-provision-nokey.hex", err)) {
    std::printf("bench-twin: %s\n", err.c_str());
    return 0;
  }
  b.powerOn();
  b.runFor(100 * kPsPerMs);

  Phase p = begin("two idle chips (gateway waits, running light)", b);
  b.runFor(20000 * kPsPerMs);
  end(p, b);

  uint8_t start = BSL_START_BYTE;
  sendBlock(b, &start, 1);
  b.runFor(2 * kPsPerMs);  // the host's pause after the handshake
  uint8_t block[BSL_HEADER_LEN];
  bsl_build_header(block, BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  p = begin("select: partition erase + gateway wait", b);
  int r = sendBlock(b, block, sizeof block);
  end(p, b);
  bsl_build_header(block, BSL_MODE_PROGRAM, BSL_PARTITION2_START);
  r = sendBlock(b, block, sizeof block);
  if (r != BSL_ACK) std::printf("(program header answered 0x%02X)\n", r);

  p = begin("relaying a 19200 Bd stream (48 pages)", b);
  uint8_t page[256], f1[BSL_FRAME_LEN], f2[BSL_FRAME_LEN];
  unsigned ok = 0;
  for (unsigned n = 0; n < 48; ++n) {
    for (unsigned i = 0; i < 256; ++i) page[i] = uint8_t(i * 7 + n);
    bsl_build_frame1(f1, page, BSL_DATA_TAG);
    bsl_build_frame2(f2, page);
    ok += sendBlock(b, f1, sizeof f1) == BSL_ACK;
    ok += sendBlock(b, f2, sizeof f2) == BSL_ACK;
  }
  end(p, b);
  std::printf("%u of 96 frames answered 0x55; %u emulator gaps, %u firmware errors\n", ok, b.emulatorGaps(),
              b.firmwareErrors());

  // Every loop iteration interpreted: what a busy-wait loop costs when it
  // cannot be skipped (a counter in memory, as the gateway's counted waits).
  BenchOptions slow;
  slow.fastForward = false;
  Bench c(slow);
  c.loadHex(c.gateway(), dir + "/gateway-provision.hex", err);
  c.loadHex(c.target(), dir + "/target-provision-nokey.hex", err);
  c.powerOn();
  c.runFor(10 * kPsPerMs);
  p = begin("busy loops, fast-forward off (both chips)", c);
  c.runFor(2000 * kPsPerMs);
  end(p, c);
  return 0;
}
