// A GDB server on a bare machine without a socket: packets in, the server's
// bytes out (Server::exchange). For the server's tests and its fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>

#include "twin/core/bare_machine.h"
#include "twin/gdb/packet.h"
#include "twin/gdb/server.h"

namespace twin::gdb::rig {

// A program at 0: vectors (stack top, reset at 0x100), 'b .' at 0x100; the
// machine's 16 KB SRAM at 0x20000000.
inline core::ElfImage loopImage() {
  core::ElfImage img;
  core::ElfSegment seg;
  seg.paddr = seg.vaddr = 0;
  seg.bytes.assign(0x200, 0);
  auto put = [&](uint32_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k) seg.bytes[off + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, 0x20004000);
  put(4, 0x101);
  seg.bytes[0x100] = 0xFE;  // b .
  seg.bytes[0x101] = 0xE7;
  img.entry = 0x101;
  img.segments.push_back(seg);
  return img;
}

// The machine runs on the caller's thread: a continue runs a bounded slice
// and reports the stop at once.
class Rig final : public Target, public Machine {
 public:
  static constexpr uint64_t kSlice = 20000;

  Rig() : server_(*this, *this, Server::Options{}) {
    std::string error;
    machine_.load(loopImage(), error);
  }
  core::Cpu& cpu() override { return machine_.cpu(); }
  core::StopReason step() override { return machine_.cpu().step(); }
  std::string memoryMap() override {
    return memoryMapXml({{MemoryArea::Type::Ram, 0, 0x200},
                         {MemoryArea::Type::Ram, core::BareMachine::kSramBase, core::BareMachine::kSramSize}});
  }
  std::string reset(bool halt) override {
    machine_.cpu().reset();
    return halt ? "reset, stopped" : "reset";
  }
  // GDB's load into a flash of the rig's own: 0x08000000, 16 KB.
  static constexpr uint32_t kFlash = 0x08000000, kFlashSize = 0x4000;
  bool supportsFlash() const override { return true; }
  std::string flashErase(uint32_t addr, uint32_t len) override {
    if (addr < kFlash || uint64_t{addr} + len > kFlash + kFlashSize) return "outside the flash";
    std::fill(flash.begin() + (addr - kFlash), flash.begin() + (addr - kFlash + len), 0xFF);
    return "";
  }
  std::string flashWrite(uint32_t addr, const std::vector<uint8_t>& data) override {
    if (addr < kFlash || uint64_t{addr} + data.size() > kFlash + kFlashSize) return "outside the flash";
    std::copy(data.begin(), data.end(), flash.begin() + (addr - kFlash));
    return "";
  }
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);

  void resumeAll() override {
    core::Cpu& c = machine_.cpu();
    core::StopReason r = c.run(c.cycles() + kSlice);
    StopInfo s = stopInfoFor(c, r);
    if (r == core::StopReason::Deadline) s.signal = 2;
    server_.stopped(s);
  }
  void haltAll() override {}
  void kill() override { killed = true; }

  // Raw bytes from GDB; the server's bytes back.
  std::string raw(const std::string& bytes) { return server_.exchange(bytes); }
  // One packet (acknowledged); the payload of the server's last packet.
  std::string packet(const std::string& payload) {
    std::string out = raw(encodePacket(payload));
    size_t dollar = out.rfind('$'), hash = out.rfind('#');
    if (dollar == std::string::npos || hash == std::string::npos || hash < dollar) return "<no reply>";
    return out.substr(dollar + 1, hash - dollar - 1);
  }

  bool killed = false;

 private:
  core::BareMachine machine_;
  Server server_;
};

}  // namespace twin::gdb::rig
