// Differential test of the interpreter against Unicorn (QEMU's Thumb decoder
// set to a Cortex-M0): short random instruction streams per instruction
// class, random and edge-value operands, compared on registers, flags and
// every byte of data memory. Faulting streams are counted, not compared
// (Unicorn has no M-profile exception model worth trusting).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "twin/core/cpu.h"

// Unicorn 2.0 leaks a translation-cache page on exit; not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so"; }

namespace {

using twin::core::Cpu;
using twin::core::WriteRule;

// Generates short Thumb streams, runs them on the core and on Unicorn from the same state, and
// compares the results. The table from classes() pairs an instruction class with a generator that
// picks an encoding and adjusts the stream's input registers. makeStream() joins up to two
// non-branch instructions with one of the class under test, and the stream and a random RAM image
// go to Ours::run() and Oracle::run(), which return a Result each. Both machines live through the
// whole test, so their run() methods must reset or overwrite code, RAM, registers and flags before
// a stream starts.
constexpr uint32_t kCodeBase = 0x0000;
constexpr uint32_t kCodeSize = 0x4000;
constexpr uint32_t kStream = 0x2000;  // stream start: branches reach either way
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 0x1000;

struct State {
  uint32_t r[16];
  uint32_t flags;  // NZCV in bits 31:28
};

// One test case: the code and the state both machines start from. Generators write into in and
// ramWords while the code is being built, so the state is complete only when makeStream() returns.
struct Stream {
  std::vector<uint16_t> code;  // halfwords
  unsigned count = 0;          // instructions to execute
  State in{};
  std::vector<std::pair<uint32_t, uint32_t>> ramWords;  // pre-set RAM words
};

// mt19937 gives the same sequence on every standard library, and below() uses a plain modulo
// instead of a library distribution, so a seed produces the same streams everywhere. The slight
// bias of the modulo does not matter here.
class Rng {
 public:
  explicit Rng(uint32_t seed) : g_(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(g_()); }
  uint32_t below(uint32_t n) { return u32() % n; }
  bool coin() { return u32() & 1; }
  // Operands: edge values most of the time, random otherwise.
  uint32_t operand() {
    static const uint32_t edges[] = {0,          1,          2,          31,         32,        33,
                                     0x7F,       0x80,       0xFF,       0x100,      0x7FFF,    0x8000,
                                     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF,
                                     0xFFFFFFFE, 0xFFFFFF00, 0x55555555, 0xAAAAAAAA};
    if (below(3) == 0) return u32();
    return edges[below(sizeof edges / sizeof edges[0])];
  }

 private:
  std::mt19937 g_;
};

// --- instruction generators -------------------------------------------------
// Each returns the halfwords of one instruction and may constrain the state so
// that memory accesses and branches stay inside mapped memory.
using Gen = std::function<std::vector<uint16_t>(Rng&, Stream&)>;

// Gives a RAM address with at least room bytes from it to the end of RAM. align must be a power of
// two. With align 4 and room 64 the highest offset is 0xFBF & ~3 = 0xFBC, and 0xFBC + 64 = 0xFFC
// is still inside 0x1000.
uint32_t ramAddr(Rng& g, uint32_t align, uint32_t room) {
  return kRamBase + ((g.below(kRamSize - room)) & ~(align - 1));
}

std::vector<uint16_t> one(uint32_t op) { return {static_cast<uint16_t>(op)}; }

// A generator with branch set may appear only as the last instruction: the count of a stream
// covers the instructions laid out in a row, and a jump in the middle would leave that row.
struct Class {
  const char* name;
  Gen gen;
  bool branch;  // ends the stream
};

const std::vector<Class>& classes() {
  static const std::vector<Class> table = {
      {"shift-imm", [](Rng& g, Stream&) { return one(g.below(0x1800)); }, false},
      {"add-sub-3", [](Rng& g, Stream&) { return one(0x1800 + g.below(0x800)); }, false},
      {"imm8", [](Rng& g, Stream&) { return one(0x2000 + g.below(0x2000)); }, false},
      {"data-processing", [](Rng& g, Stream&) { return one(0x4000 + g.below(0x400)); }, false},
      {"hi-add-cmp-mov",
       [](Rng& g, Stream& s) {
         for (;;) {
           // The range stops before 0x4700, where BX and BLX begin, so kind is 0 for ADD, 1 for
           // CMP and 2 for MOV.
           uint32_t op = 0x4400 + g.below(0x300);
           // The destination's top bit sits apart from the rest, at bit 7 of the opcode. For
           // 0x4685, d is 5 | 8 = 13 and m is 0, which is MOV SP, r0.
           unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15, kind = (op >> 8) & 3;
           if (d == 15 || m == 15) continue;  // PC forms are branches or unpredictable
           if (kind == 1 && d < 8 && m < 8) continue;  // CMP low,low is unpredictable
           if (d == 13 || m == 13) s.in.r[13] = ramAddr(g, 8, 64);
           // A value written to SP keeps bits 1:0 clear on the M0; Unicorn
           // does not force that, so keep SP results aligned.
           if (d == 13 && kind != 1) s.in.r[m] &= ~3u;
           return one(op);
         }
       },
       false},
      {"ldr-literal", [](Rng& g, Stream&) { return one(0x4800 + g.below(0x800)); }, false},
      {"ld-st-register",
       [](Rng& g, Stream& s) {
         uint32_t op = 0x5000 + g.below(0x1000);
         unsigned n = (op >> 3) & 7, m = (op >> 6) & 7, kind = (op >> 9) & 7;
         // Bits 11:9 choose the access: 0 and 4 are the word forms, 1, 5 and 7 the halfword forms,
         // the others bytes. ARMv6-M faults on an unaligned access, so the address has to fit the
         // size.
         uint32_t align = (kind == 0 || kind == 4) ? 4 : (kind == 1 || kind == 5 || kind == 7) ? 2 : 1;
         // Base and offset need different values below, so an encoding that names one register
         // twice is changed to use the next register as the offset.
         if (n == m) {
           op &= ~(7u << 6);
           m = (n + 1) & 7;
           op |= m << 6;
         }
         // The base lies 0x10 below the chosen address and the offset adds 4 to 16 of it back for
         // words: with g.below(4) = 3 the access is at that address minus 12. Both parts are
         // multiples of align, so their sum is aligned too.
         s.in.r[n] = ramAddr(g, align, 64) - 0x10;
         s.in.r[m] = 0x10 - align * g.below(4);
         return one(op);
       },
       false},
      {"ld-st-immediate",
       [](Rng& g, Stream& s) {
         uint32_t op = 0x6000 + g.below(0x3000);
         unsigned n = (op >> 3) & 7;
         // Opcodes 0x8xxx are halfword accesses. Among the rest bit 12 marks the byte forms
         // 0x7xxx, and 0x6xxx are words.
         uint32_t align = (op & 0xF000) == 0x8000 ? 2 : (op & 0x1000) ? 1 : 4;
         // The largest immediate is 31 words, 124 bytes, so a word access ends at most 128 bytes
         // past the base.
         s.in.r[n] = ramAddr(g, align, 128);
         return one(op);
       },
       false},
      {"ld-st-sp",
       [](Rng& g, Stream& s) {
         // The 8-bit immediate counts words: 255 * 4 = 1020, plus the 4 bytes accessed, gives the
         // room of 1024.
         s.in.r[13] = ramAddr(g, 4, 1024);
         return one(0x9000 + g.below(0x1000));
       },
       false},
      {"adr-add-sp", [](Rng& g, Stream&) { return one(0xA000 + g.below(0x1000)); }, false},
      {"adjust-sp", [](Rng& g, Stream&) { return one(0xB000 + g.below(0x100)); }, false},
      {"extend", [](Rng& g, Stream&) { return one(0xB200 + g.below(0x100)); }, false},
      {"reverse",
       [](Rng& g, Stream&) {
         uint32_t op;
         do op = 0xBA00 + g.below(0x100);
         while (((op >> 6) & 3) == 2);
         return one(op);
       },
       false},
      {"push",
       [](Rng& g, Stream& s) {
         // PUSH can store eight low registers and LR, 36 bytes downwards. With SP at least 40
         // above the start of RAM the lowest word still lies inside it.
         s.in.r[13] = ramAddr(g, 4, 64) + 40;
         // The added 1 keeps the register list from being empty, which the architecture leaves
         // unpredictable.
         return one(0xB400 + 1 + g.below(0x1FF));
       },
       false},
      {"pop",
       [](Rng& g, Stream& s) {
         uint32_t sp = ramAddr(g, 4, 64);
         s.in.r[13] = sp;
         return one(0xBC00 + 1 + g.below(0xFF));
       },
       false},
      {"ldm-stm",
       [](Rng& g, Stream& s) {
         for (;;) {
           uint32_t op = 0xC000 + g.below(0x1000);
           unsigned n = (op >> 8) & 7, list = op & 0xFF;
           if (!list) continue;
           bool isLoad = op & 0x800;
           // STM with the base in the list but not lowest stores an unknown value.
           if (!isLoad && (list & (1u << n)) && (list & ((1u << n) - 1))) continue;
           s.in.r[n] = ramAddr(g, 4, 64);
           return one(op);
         }
       },
       false},
      {"hints-barriers",
       [](Rng& g, Stream&) -> std::vector<uint16_t> {
         // YIELD is left out: Unicorn ends emulation on it.
         switch (g.below(5)) {
           case 0: return {0xBF00};  // NOP
           case 1: return {0xBF40};  // SEV
           case 2: return {0xF3BF, 0x8F4F};  // DSB
           case 3: return {0xF3BF, 0x8F5F};  // DMB
           default: return {0xF3BF, 0x8F6F};  // ISB
         }
       },
       false},
      {"mrs-msr-apsr",
       [](Rng& g, Stream& s) -> std::vector<uint16_t> {
         unsigned r = g.below(13);
         // Bit 27 is reserved on ARMv6-M; Unicorn would keep it as Q.
         s.in.r[r] &= ~0x08000000u;
         if (g.coin()) return {static_cast<uint16_t>(0xF380 | r), 0x8800};  // MSR APSR_nzcvq, Rr
         // The special registers are APSR, IPSR, EPSR and their combinations. Number 4 is left out
         // because it is reserved.
         static const unsigned sysm[] = {0, 1, 2, 3, 5, 6, 7};
         return {0xF3EF, static_cast<uint16_t>(0x8000 | (r << 8) | sysm[g.below(7)])};  // MRS
       },
       false},
      // Branches end a stream.
      {"b-cond", [](Rng& g, Stream&) { return one(0xD000 + g.below(0xE00)); }, true},
      {"b", [](Rng& g, Stream&) { return one(0xE000 + g.below(0x800)); }, true},
      {"bl",
       [](Rng& g, Stream&) -> std::vector<uint16_t> {
         int32_t off = static_cast<int32_t>(g.below(0x3000)) - 0x1800;  // stays in code memory
         // Keeps 25 bits of the signed offset and clears bit 0, because BL targets are halfword
         // aligned.
         uint32_t imm = static_cast<uint32_t>(off) & 0x1FFFFFE;
         uint32_t s = (imm >> 24) & 1, i1 = (imm >> 23) & 1, i2 = (imm >> 22) & 1;
         // The encoding stores J1 and J2 as the inverted offset bits XORed with the sign. For an
         // offset of 0x100, s, i1 and i2 are 0, so both J bits are 1 and the halfwords are 0xF000
         // and 0xF880.
         uint32_t j1 = (!i1) ^ s, j2 = (!i2) ^ s;
         return {static_cast<uint16_t>(0xF000 | (s << 10) | ((imm >> 12) & 0x3FF)),
                 static_cast<uint16_t>(0xD000 | (j1 << 13) | (j2 << 11) | ((imm >> 1) & 0x7FF))};
       },
       true},
      {"bx-blx",
       [](Rng& g, Stream& s) {
         unsigned m = g.below(15);
         uint32_t op = 0x4700 | (m << 3) | (g.coin() ? 0x80 : 0);
         // SP is no usable target register, as it has to stay a stack address, so r0 is used in
         // its place, both in the opcode and in the state.
         if (m == 13) m = 0, op &= ~(15u << 3);
         // Bit 0 must be set: BX or BLX to an even address would leave Thumb state, which faults
         // on this architecture. The targets run from 0x1000 to 0x2FFE.
         s.in.r[m] = (0x1000 + 2 * g.below(0x1000)) | 1;
         return one(op);
       },
       true},
      {"pop-pc",
       [](Rng& g, Stream& s) {
         uint32_t op = 0xBD00 + g.below(0x100);
         uint32_t sp = ramAddr(g, 4, 64);
         s.in.r[13] = sp;
         // POP loads PC last, from the word after the listed registers. For 0xBD05, {r0, r2, pc},
         // slot is 2 and the return address belongs at sp + 8.
         unsigned slot = __builtin_popcount(op & 0xFF);
         s.ramWords.emplace_back(sp + 4 * slot, (0x1000 + 2 * g.below(0x1000)) | 1);
         return one(op);
       },
       true},
      {"mov-add-pc",
       [](Rng& g, Stream& s) {
         unsigned m = g.below(13);
         bool add = g.coin();
         uint32_t op = (add ? 0x4487 : 0x4687) | (m << 3);
         // ADD works from the PC, so r[m] holds a distance of at most 0x7FE, while MOV needs a
         // full address. Neither form changes state on bit 0, so it can stay clear here.
         s.in.r[m] = add ? 2 * g.below(0x400) : 0x1000 + 2 * g.below(0x1000);
         return one(op);
       },
       true},
  };
  return table;
}

// --- the two machines ---------------------------------------------------------
struct Result {
  State out{};
  std::vector<uint8_t> ram;
  bool faulted = false;
  bool unpredictable = false;  // left SP unaligned: outside what the M0 defines
};

// Runs streams on the interpreter. The bus is given pointers into code_ and ram_, so the two
// vectors must keep their buffers as long as the object is used.
class Ours {
 public:
  Ours() : cpu_(Cpu::create()), code_(kCodeSize), ram_(kRamSize) {
    // Code memory refuses writes, as Unicorn's does: a stray store faults on
    // both sides instead of leaving them with different code.
    cpu_->bus().mapMemory(kCodeBase, kCodeSize, code_.data(), WriteRule::Fault);
    cpu_->bus().mapMemory(kRamBase, kRamSize, ram_.data(), WriteRule::Allow);
  }
  Result run(const Stream& s, const std::vector<uint8_t>& ram) {
    // Wipes what the previous stream left. A stream is at most three instructions of two
    // halfwords, 12 bytes, and a zero halfword is a harmless shift of r0 by 0.
    std::fill(code_.begin() + kStream, code_.begin() + kStream + 64, 0);
    // Vector table: a HardFault handler address we can recognise.
    put32(code_, 0, kRamBase + kRamSize);
    put32(code_, 4, kStream | 1);
    put32(code_, 12, 0x3F00 | 1);
    for (size_t i = 0; i < s.code.size(); ++i) put16(code_, kStream - kCodeBase + 2 * i, s.code[i]);
    // Both vectors are kRamSize long, so the copy goes into the buffer the bus already points to.
    // A longer image could reallocate it and leave the bus with the old one.
    ram_ = ram;
    // The reset comes before the registers are set, since it loads SP and PC from the vector table
    // and would overwrite them.
    cpu_->reset();
    for (unsigned i = 0; i < 16; ++i) cpu_->setReg(i, s.in.r[i]);
    cpu_->setApsr(s.in.flags);
    Result res;
    uint64_t before = cpu_->instructions();
    while (cpu_->instructions() - before < s.count) {
      // A deadline one cycle ahead keeps the slices short, so the loop can look at the instruction
      // count and at faults before the core runs far beyond the stream.
      cpu_->run(cpu_->cycles() + 1);
      // No generator enables an interrupt, so a nonzero IPSR here means that the stream faulted.
      if (cpu_->ipsr() != 0 || cpu_->lockedUp()) {
        res.faulted = true;
        return res;
      }
    }
    for (unsigned i = 0; i < 16; ++i) res.out.r[i] = cpu_->reg(i);
    // Ending outside mapped memory: the next fetch faults (Unicorn fetches it).
    uint32_t pc = res.out.r[15];
    if (pc >= kCodeBase + kCodeSize && (pc < kRamBase || pc >= kRamBase + kRamSize)) res.faulted = true;
    res.out.flags = cpu_->xpsr() & 0xF0000000;
    res.ram = ram_;
    return res;
  }

 private:
  static void put32(std::vector<uint8_t>& m, size_t o, uint32_t v) { std::memcpy(&m[o], &v, 4); }
  static void put16(std::vector<uint8_t>& m, size_t o, uint16_t v) { std::memcpy(&m[o], &v, 2); }
  std::unique_ptr<Cpu> cpu_;
  std::vector<uint8_t> code_, ram_;
};

// Runs the same streams on one Unicorn engine, with the same memory layout and vectors as Ours.
class Oracle {
 public:
  Oracle() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, kCodeBase, kCodeSize, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL), UC_ERR_OK);
    const uint32_t vectors[4] = {kRamBase + kRamSize, kStream | 1, 0, 0x3F00 | 1};
    uc_mem_write(uc_, kCodeBase, vectors, sizeof vectors);
  }
  ~Oracle() { uc_close(uc_); }
  Result run(const Stream& s, const std::vector<uint8_t>& ram) {
    std::vector<uint8_t> code(64, 0);
    for (size_t i = 0; i < s.code.size(); ++i) std::memcpy(&code[2 * i], &s.code[i], 2);
    uc_mem_write(uc_, kStream, code.data(), code.size());
    // Unicorn keeps translated blocks by address, and all streams start at kStream. Without this a
    // stream could run the translation of an earlier one.
    uc_ctl_remove_cache(uc_, kStream, kStream + code.size());
    uc_mem_write(uc_, kRamBase, ram.data(), ram.size());
    static const int regs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    // PC is left out because uc_emu_start takes the start address itself.
    for (unsigned i = 0; i < 15; ++i) {
      uint32_t v = s.in.r[i];
      uc_reg_write(uc_, regs[i], &v);
    }
    // Bit 24 is the Thumb bit. The zero IPSR field matters as well: a leftover exception number
    // would make the check further down call the next stream faulted.
    uint32_t xpsr = s.in.flags | (1u << 24);  // also clears what the last stream left
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    Result res;
    // Bit 0 of the start address selects Thumb. The end address is one no stream reaches and the
    // timeout of 0 means none, so s.count is what ends the run.
    uc_err e = uc_emu_start(uc_, kStream | 1, 0xFFFFFFFF, 0, s.count);
    // Read before the error check, so that the report of a one-sided fault can still show
    // Unicorn's registers.
    for (unsigned i = 0; i < 16; ++i) uc_reg_read(uc_, regs[i], &res.out.r[i]);
    if (res.out.r[13] & 3) res.unpredictable = true;
    if (e != UC_ERR_OK) {
      res.faulted = true;
      return res;
    }
    uint32_t x = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &x);
    if (x & 0x1FF) {  // it took an exception
      res.faulted = true;
      return res;
    }
    res.out.flags = x & 0xF0000000;
    res.ram.resize(kRamSize);
    uc_mem_read(uc_, kRamBase, res.ram.data(), kRamSize);
    return res;
  }

 private:
  uc_engine* uc_ = nullptr;
};

std::string hexDump(const std::vector<uint16_t>& code) {
  std::string s;
  char buf[8];
  for (uint16_t h : code) {
    std::snprintf(buf, sizeof buf, "%04x ", h);
    s += buf;
  }
  return s;
}

// Builds the failure report: input and both outputs for each register, the flags as one hex digit
// in NZCV order, and the first RAM byte that differs.
std::string describe(const Stream& s, const Result& a, const Result& b) {
  std::string out = "code: " + hexDump(s.code) + "\n";
  char buf[128];
  for (unsigned i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "r%-2u in %08x  ours %08x  unicorn %08x%s\n", i, s.in.r[i], a.out.r[i], b.out.r[i],
                  a.out.r[i] != b.out.r[i] ? "  <--" : "");
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "flags in %x ours %x unicorn %x\n", s.in.flags >> 28, a.out.flags >> 28,
                b.out.flags >> 28);
  out += buf;
  // A faulted Result has an empty ram, so both sizes bound the loop.
  for (size_t i = 0; i < a.ram.size() && i < b.ram.size(); ++i) {
    if (a.ram[i] != b.ram[i]) {
      std::snprintf(buf, sizeof buf, "first RAM difference at 0x%08zx: ours %02x unicorn %02x\n", kRamBase + i,
                    a.ram[i], b.ram[i]);
      out += buf;
      break;
    }
  }
  return out;
}

// Fills the state first and lets the generators adjust it afterwards, the class under test last,
// so its settings win over those of the prefix. They describe the state at the start of the
// stream: a prefix instruction may still change a base register, and such a stream can end in a
// fault, which the test accepts if both machines agree.
Stream makeStream(Rng& g, const Class& cls, const std::vector<Class>& all) {
  Stream s;
  for (unsigned i = 0; i < 13; ++i) s.in.r[i] = g.operand();
  // Leaves at least 32 bytes of RAM on either side of SP, for classes that do not set it
  // themselves.
  s.in.r[13] = ramAddr(g, 8, 64) + 32;
  s.in.r[14] = g.operand();
  s.in.flags = g.u32() & 0xF0000000;
  // A short mixed prefix of non-branch instructions, then the class under test.
  unsigned prefix = g.below(3);
  for (unsigned i = 0; i < prefix; ++i) {
    const Class* c;
    do c = &all[g.below(all.size())];
    while (c->branch);
    auto h = c->gen(g, s);
    s.code.insert(s.code.end(), h.begin(), h.end());
    ++s.count;
  }
  auto h = cls.gen(g, s);
  s.code.insert(s.code.end(), h.begin(), h.end());
  ++s.count;
  // Ours::run() sets PC from this entry, and describe() prints it as the input value.
  s.in.r[15] = kStream;
  return s;
}

TEST(DifferentialUnicorn, EveryInstructionClassMatches) {
  const auto& all = classes();
  Ours ours;
  Oracle oracle;
  // One generator serves all classes in turn, so adding a class or changing kPerClass changes the
  // streams that come after it. A failure repeats as long as the table and the seed stay the same.
  Rng g(20261222);
  constexpr unsigned kPerClass = 350;
  unsigned compared = 0, faulted = 0, mismatches = 0;
  for (const Class& cls : all) {
    unsigned classCompared = 0;
    for (unsigned i = 0; i < kPerClass; ++i) {
      Stream s = makeStream(g, cls, all);
      std::vector<uint8_t> ram(kRamSize);
      for (auto& b : ram) b = static_cast<uint8_t>(g.u32());
      // Goes on top of the random bytes, so that POP {..., pc} finds a valid return address. Both
      // machines then get the same image.
      for (auto& [addr, value] : s.ramWords) std::memcpy(&ram[addr - kRamBase], &value, 4);
      Result a = ours.run(s, ram);
      Result b = oracle.run(s, ram);
      // Only Unicorn's SP is looked at, because it keeps low bits that the interpreter clears, and
      // the two could not match. These streams are counted with the faulting ones.
      if (b.unpredictable) {
        ++faulted;
        continue;
      }
      if (a.faulted || b.faulted) {
        // Both must agree that the stream faults.
        EXPECT_EQ(a.faulted, b.faulted) << cls.name << ": only one side faulted\n" << describe(s, a, b);
        ++faulted;
        continue;
      }
      bool same = std::memcmp(a.out.r, b.out.r, sizeof a.out.r) == 0 && a.out.flags == b.out.flags && a.ram == b.ram;
      // The first ten differences are reported in full. Later ones are just counted, and the check
      // at the end fails on them too.
      if (!same && ++mismatches <= 10) ADD_FAILURE() << cls.name << " differs\n" << describe(s, a, b);
      ++compared;
      ++classCompared;
    }
    // More than 175 of the 350 streams of a class must have been compared. Otherwise a generator
    // that mostly produces faults would pass without testing anything.
    EXPECT_GT(classCompared, kPerClass / 2) << cls.name << ": too many streams faulted to be a useful test";
  }
  std::printf("[ streams ] %u instruction streams compared with Unicorn (%u classes), %u faulting streams skipped\n",
              compared, static_cast<unsigned>(all.size()), faulted);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
