// A bare machine for running a test program: the core, RAM wherever the ELF
// loads (page-rounded), 16 KB SRAM at 0x20000000, and nothing else but the
// core's own peripherals. Used by `xmc-twin run` and by the core's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "twin/core/cpu.h"
#include "twin/core/elf.h"

namespace twin::core {

class BareMachine {
 public:
  static constexpr uint32_t kSramBase = 0x20000000;
  static constexpr uint32_t kSramSize = 0x4000;

  BareMachine();
  // Maps and fills memory for the image and resets the core. When the image
  // does not start at 0, a copy of its first region is mapped at 0 so that
  // reset and exceptions find its vector table.
  bool load(const ElfImage& image, std::string& error);

  Cpu& cpu() { return *cpu_; }
  // Bytes at addr..addr+len if they are in one mapped region (for tests).
  const uint8_t* memory(uint32_t addr, uint32_t len) const;
  // The mapped RAM blocks as (base, size), for a debugger's memory map.
  std::vector<std::pair<uint32_t, uint32_t>> regions() const;

 private:
  struct Block {
    uint32_t base;
    std::vector<uint8_t> data;
  };
  std::unique_ptr<Cpu> cpu_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace twin::core
