// The core's view of a chip's memory map: plain memory arrays, read directly
// for speed, and devices reached through read/write callbacks.
//
// Contract for the chip model:
//  - The core performs every guest access exactly once (never replays a read),
//    in program order, and passes its current cycle count with it.
//  - A device returns false to refuse an access; the core then takes a fault
//    (HardFault on ARMv6-M) and reports the address through Cpu::lastBusError().
//  - Addresses handed to devices are absolute.
#pragma once

#include <cstdint>

namespace twin::core {

class Device {
 public:
  virtual ~Device() = default;
  // size is 1, 2 or 4; the address is naturally aligned for that size.
  virtual bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) = 0;
  virtual bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) = 0;
  // True when reading addr has no side effect and its value can change only at
  // a scheduled event; an idle loop that polls it may then be fast-forwarded.
  virtual bool readIsPure(uint32_t addr) const {
    (void)addr;
    return false;
  }
  // A debugger's access. By default the same as the firmware's (a register
  // whose read has a side effect has it, as through a real debug port); a
  // device with a side-effect-free path overrides debugRead.
  virtual bool debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    return read(addr, size, value, cycle);
  }
  virtual bool debugWrite(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    return write(addr, size, value, cycle);
  }
};

enum class WriteRule : uint8_t {
  Allow,   // RAM
  Fault,   // writes are refused (bus error)
  Ignore,  // writes are dropped silently
};

// Regions must be word aligned in base and size (mapMemory/mapDevice throw
// std::invalid_argument otherwise), so no aligned access straddles two.
class Bus {
 public:
  // Maps [base, base+size) onto data (little-endian bytes, owned by the caller).
  // waitStates are added to every access (fetches included) in this region.
  virtual void mapMemory(uint32_t base, uint32_t size, uint8_t* data, WriteRule writes,
                         unsigned waitStates = 0) = 0;
  // Maps [base, base+size) to a device. Later mappings take precedence where
  // ranges overlap.
  virtual void mapDevice(uint32_t base, uint32_t size, Device* device, unsigned waitStates = 0) = 0;
  // Changes the wait states of the region that contains addr (e.g. after the
  // firmware reprograms the flash wait states).
  virtual void setWaitStates(uint32_t addr, unsigned waitStates) = 0;

 protected:
  ~Bus() = default;
};

}  // namespace twin::core
