// ARMv6-M (Cortex-M0) interpreter: Thumb decode table, exception model,
// run loop with idle fast-forward, and the debug hooks. The state and its
// helpers are CpuImpl (cpu_impl.h); the system control space is scs.cpp,
// BKPT and semihosting semihosting.cpp.
//
// Layout of this file:
//   2. Instruction handlers, one per encoding group, and the 64K-entry table
//      that maps every 16-bit opcode to its handler's number (kHandlers).
//   3. The exception model: priorities, entry, return, lock-up, sleep.
//   6. Reset, run(): the dispatch loop, events and idle fast-forward.
//   7. Debugging.
// (1. is cpu_impl.h, 4. scs.cpp, 5. semihosting.cpp.)
//
// Timing: every instruction costs its Cortex-M0 cycle count plus the wait
// states of the region it was fetched from (charged once per instruction,
// 32-bit BL included) and of each data access it makes.
#include "cpu_impl.h"

#include <mutex>

namespace twin::core::impl {
namespace {
// ---------------------------------------------------------------------------
// 2. Instruction handlers
// ---------------------------------------------------------------------------
// Field helpers.
inline unsigned bits(uint32_t op, unsigned hi, unsigned lo) { return (op >> lo) & ((1u << (hi - lo + 1)) - 1); }
inline uint32_t ror32(uint32_t x, unsigned n) { return n ? (x >> n) | (x << (32 - n)) : x; }

void opUndefined(CpuImpl& c, uint32_t) { c.fault(); }

// 000xx: LSLS/LSRS/ASRS Rd, Rm, #imm5
template <unsigned K>
void opShiftImm(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3), imm = bits(op, 10, 6);
  uint32_t x = c.r_[m], res;
  switch (K) {
    case 0:  // LSL; #0 is MOVS, carry unchanged
      if (imm == 0) {
        res = x;
      } else {
        c.cf_ = (x >> (32 - imm)) & 1;
        res = x << imm;
      }
      break;
    case 1:  // LSR; #0 means #32
      if (imm == 0) {
        c.cf_ = x >> 31;
        res = 0;
      } else {
        c.cf_ = (x >> (imm - 1)) & 1;
        res = x >> imm;
      }
      break;
    default:  // ASR; #0 means #32
      if (imm == 0) {
        c.cf_ = x >> 31;
        res = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
      } else {
        c.cf_ = (x >> (imm - 1)) & 1;
        res = static_cast<uint32_t>(static_cast<int32_t>(x) >> imm);
      }
      break;
  }
  c.r_[d] = res;
  c.setNZ(res);
}

// 00011: ADDS/SUBS Rd, Rn, Rm and Rd, Rn, #imm3
template <unsigned K>
void opAddSub3(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), n = bits(op, 5, 3), f = bits(op, 8, 6);
  uint32_t y = (K & 2) ? f : c.r_[f];
  uint32_t x = c.r_[n];
  c.r_[d] = (K & 1) ? c.addWithCarry(x, ~y, 1) : c.addWithCarry(x, y, 0);
}

// 001xx: MOVS/CMP/ADDS/SUBS Rdn, #imm8
template <unsigned K>
void opImm8(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 10, 8);
  uint32_t imm = op & 0xFF;
  switch (K) {
    case 0: c.r_[d] = imm; c.setNZ(imm); break;
    case 1: c.addWithCarry(c.r_[d], ~imm, 1); break;
    case 2: c.r_[d] = c.addWithCarry(c.r_[d], imm, 0); break;
    default: c.r_[d] = c.addWithCarry(c.r_[d], ~imm, 1); break;
  }
}

// 010000: data processing, register operands
template <unsigned K>
void opDataProc(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[d], y = c.r_[m], res;
  switch (K) {
    case 0x0: res = x & y; break;                                   // ANDS
    case 0x1: res = x ^ y; break;                                   // EORS
    case 0x2: {                                                     // LSLS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (32 - s)) & 1; res = x << s; }
      else if (s == 32) { c.cf_ = x & 1; res = 0; }
      else { c.cf_ = 0; res = 0; }
      break;
    }
    case 0x3: {                                                     // LSRS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (s - 1)) & 1; res = x >> s; }
      else if (s == 32) { c.cf_ = x >> 31; res = 0; }
      else { c.cf_ = 0; res = 0; }
      break;
    }
    case 0x4: {                                                     // ASRS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (s - 1)) & 1; res = static_cast<uint32_t>(static_cast<int32_t>(x) >> s); }
      else { c.cf_ = x >> 31; res = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31); }
      break;
    }
    case 0x5: c.r_[d] = c.addWithCarry(x, y, c.cf_); return;       // ADCS
    case 0x6: c.r_[d] = c.addWithCarry(x, ~y, c.cf_); return;      // SBCS
    case 0x7: {                                                     // RORS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else { res = ror32(x, s & 31); c.cf_ = res >> 31; }
      break;
    }
    case 0x8: c.setNZ(x & y); return;                               // TST
    case 0x9: c.r_[d] = c.addWithCarry(~y, 0, 1); return;          // RSBS Rd, Rm, #0
    case 0xA: c.addWithCarry(x, ~y, 1); return;                    // CMP
    case 0xB: c.addWithCarry(x, y, 0); return;                     // CMN
    case 0xC: res = x | y; break;                                   // ORRS
    case 0xD: res = x * y; break;                                   // MULS (fast multiplier)
    case 0xE: res = x & ~y; break;                                  // BICS
    default: res = ~y; break;                                       // MVNS
  }
  c.r_[d] = res;
  c.setNZ(res);
}

// 010001 00: ADD Rdn, Rm (any registers, no flags)
void opAddHi(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  uint32_t res = c.rget(d) + c.rget(m);
  if (d == 15) {
    c.cyc_ += 2;
    c.branchTo(res);
  } else if (d == 13) {
    c.r_[13] = res & ~3u;
  } else {
    c.r_[d] = res;
  }
}

// 010001 01: CMP Rn, Rm (high registers)
void opCmpHi(CpuImpl& c, uint32_t op) {
  unsigned n = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  c.addWithCarry(c.rget(n), ~c.rget(m), 1);
}

// 010001 10: MOV Rd, Rm (no flags)
void opMovHi(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  uint32_t v = c.rget(m);
  if (d == 15) {
    c.cyc_ += 2;
    c.branchTo(v);
  } else if (d == 13) {
    c.r_[13] = v & ~3u;
  } else {
    c.r_[d] = v;
  }
}

// 010001 11: BX Rm / BLX Rm
void opBx(CpuImpl& c, uint32_t op) {
  unsigned m = bits(op, 6, 3);
  uint32_t target = c.rget(m);
  c.cyc_ += 2;
  if (op & 0x80) {
    if (m == 15) return c.fault();
    c.r_[14] = c.r_[15] | 1;
  }
  c.bxWritePc(target, (op & 0x80) != 0);
}

// 01001: LDR Rt, [PC, #imm8*4]
void opLdrLit(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 10, 8);
  uint32_t a = ((c.r_[15] + 2) & ~3u) + (op & 0xFF) * 4;
  c.cyc_ += 1;
  c.loadTo<4>(a, &c.r_[t]);
}

// 0101: load/store with register offset
template <unsigned K>
__attribute__((always_inline)) inline void opLdStReg(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 2, 0), n = bits(op, 5, 3), m = bits(op, 8, 6);
  uint32_t a = c.r_[n] + c.r_[m];
  uint32_t v;
  c.cyc_ += 1;
  switch (K) {
    case 0: c.store<4>(a, c.r_[t]); break;                                    // STR
    case 1: c.store<2>(a, c.r_[t]); break;                                    // STRH
    case 2: c.store<1>(a, c.r_[t]); break;                                    // STRB
    case 3: if (c.load<1>(a, v)) c.r_[t] = static_cast<uint32_t>(static_cast<int8_t>(v)); break;   // LDRSB
    case 4: c.loadTo<4>(a, &c.r_[t]); break;                                  // LDR
    case 5: c.loadTo<2>(a, &c.r_[t]); break;                                  // LDRH
    case 6: c.loadTo<1>(a, &c.r_[t]); break;                                  // LDRB
    default: if (c.load<2>(a, v)) c.r_[t] = static_cast<uint32_t>(static_cast<int16_t>(v)); break; // LDRSH
  }
}

// 011BL, 1000L: load/store with immediate offset
// K = opcode bits 15:11 - 0b01100: STR, LDR, STRB, LDRB, STRH, LDRH
template <unsigned K>
void opLdStImm(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 2, 0), n = bits(op, 5, 3), imm = bits(op, 10, 6);
  uint32_t base = c.r_[n];
  c.cyc_ += 1;
  constexpr bool isLoad = K & 1;
  if constexpr (K >= 4) {  // halfword
    uint32_t a = base + imm * 2;
    if constexpr (isLoad) c.loadTo<2>(a, &c.r_[t]); else c.store<2>(a, c.r_[t]);
  } else if constexpr (K >= 2) {  // byte
    uint32_t a = base + imm;
    if constexpr (isLoad) c.loadTo<1>(a, &c.r_[t]); else c.store<1>(a, c.r_[t]);
  } else {                        // word
    uint32_t a = base + imm * 4;
    if constexpr (isLoad) c.loadTo<4>(a, &c.r_[t]); else c.store<4>(a, c.r_[t]);
  }
}

// 1001L: STR/LDR Rt, [SP, #imm8*4]
__attribute__((always_inline)) inline void opLdStSp(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 10, 8);
  uint32_t a = c.r_[13] + (op & 0xFF) * 4;
  c.cyc_ += 1;
  if (op & 0x800) c.loadTo<4>(a, &c.r_[t]); else c.store<4>(a, c.r_[t]);
}

// 1010: ADR Rd, label / ADD Rd, SP, #imm8*4
void opAddPcSp(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 10, 8);
  uint32_t imm = (op & 0xFF) * 4;
  c.r_[d] = (op & 0x800) ? c.r_[13] + imm : ((c.r_[15] + 2) & ~3u) + imm;
}

// 1011 0000: ADD/SUB SP, SP, #imm7*4
void opAdjSp(CpuImpl& c, uint32_t op) {
  uint32_t imm = (op & 0x7F) * 4;
  c.r_[13] = (op & 0x80) ? c.r_[13] - imm : c.r_[13] + imm;
}

// 1011 0010: SXTH, SXTB, UXTH, UXTB
void opExtend(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[m];
  switch (bits(op, 7, 6)) {
    case 0: c.r_[d] = static_cast<uint32_t>(static_cast<int16_t>(x)); break;
    case 1: c.r_[d] = static_cast<uint32_t>(static_cast<int8_t>(x)); break;
    case 2: c.r_[d] = x & 0xFFFF; break;
    default: c.r_[d] = x & 0xFF; break;
  }
}

// 1011 1010: REV, REV16, REVSH (10 is undefined)
void opRev(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[m];
  switch (bits(op, 7, 6)) {
    case 0: c.r_[d] = __builtin_bswap32(x); break;
    case 1: c.r_[d] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF); break;
    case 3: c.r_[d] = static_cast<uint32_t>(static_cast<int16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF))); break;
    default: c.fault(); break;
  }
}

// 1011 010M: PUSH {rlist, LR}
void opPush(CpuImpl& c, uint32_t op) {
  uint32_t list = (op & 0xFF) | ((op & 0x100) << 6);
  unsigned count = __builtin_popcount(list);
  uint32_t a = c.r_[13] - 4 * count;
  c.cyc_ += count;
  for (unsigned i = 0; i < 15; ++i) {
    if (!(list & (1u << i))) continue;
    if (!c.store<4>(a, c.r_[i])) return;
    a += 4;
  }
  c.r_[13] -= 4 * count;
}

// 1011 110P: POP {rlist, PC}
void opPop(CpuImpl& c, uint32_t op) {
  uint32_t list = op & 0xFF;
  unsigned count = __builtin_popcount(list) + ((op >> 8) & 1);
  uint32_t a = c.r_[13];
  uint32_t vals[8];
  c.cyc_ += count;
  unsigned k = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (!(list & (1u << i))) continue;
    if (!c.load<4>(a, vals[k++])) return;
    a += 4;
  }
  uint32_t pcVal = 0;
  if (op & 0x100) {
    if (!c.load<4>(a, pcVal)) return;
    a += 4;
  }
  k = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (list & (1u << i)) c.r_[i] = vals[k++];
  c.r_[13] = a;
  if (op & 0x100) {
    c.cyc_ += 3;
    c.bxWritePc(pcVal);
  }
}

// 1011 0110 011x 0010: CPSIE i / CPSID i
void opCps(CpuImpl& c, uint32_t op) {
  c.primask_ = (op & 0x10) != 0;
  c.attend();  // unmasking may let a pending interrupt in
}

// 1011 1110: BKPT #imm8
void opBkpt(CpuImpl& c, uint32_t op) { c.bkpt(static_cast<uint8_t>(op & 0xFF)); }

// 1011 1111 xxxx 0000: hints
void opHint(CpuImpl& c, uint32_t op) {
  switch (bits(op, 7, 4)) {
    case 2:  // WFE
      c.cyc_ += 1;
      if (c.eventReg_) {
        c.eventReg_ = false;
      } else {
        c.sleeping_ = true;
        c.sleepIsWfe_ = true;
        c.attend();
      }
      break;
    case 3:  // WFI
      c.cyc_ += 1;
      c.sleeping_ = true;
      c.sleepIsWfe_ = false;
      c.attend();
      break;
    case 4:  // SEV: the only processor here is this one
      c.eventReg_ = true;
      break;
    default:  // NOP, YIELD and the other hints
      break;
  }
}

// 1100L: STM Rn!, {rlist} / LDM Rn{!}, {rlist}
void opLdmStm(CpuImpl& c, uint32_t op) {
  unsigned n = bits(op, 10, 8);
  uint32_t list = op & 0xFF;
  if (list == 0) return c.fault();  // unpredictable: treat as undefined
  unsigned count = __builtin_popcount(list);
  uint32_t a = c.r_[n];
  c.cyc_ += count;
  if (op & 0x800) {
    uint32_t vals[8];
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      if (!c.load<4>(a, vals[k++])) return;
      a += 4;
    }
    k = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (list & (1u << i)) c.r_[i] = vals[k++];
    // Write-back only when the base is not in the list.
    if (!(list & (1u << n))) c.r_[n] = a;
  } else {
    for (unsigned i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      if (!c.store<4>(a, c.r_[i])) return;
      a += 4;
    }
    c.r_[n] = a;
  }
}

// 1101 cond: B<cond> label
template <unsigned Cond>
void opBcond(CpuImpl& c, uint32_t op) {
  if (!c.condition(Cond)) return;
  int32_t off = static_cast<int8_t>(op & 0xFF) * 2;
  c.cyc_ += 2;
  c.branchTo(c.r_[15] + 2 + off);
}

// 1101 1111: SVC #imm8
void opSvc(CpuImpl& c, uint32_t) {
  // Taken at once when its priority allows, else it escalates to HardFault,
  // which keeps SVC's return address (the next instruction).
  if (c.svcPrio_ >= c.executionPriority()) {
    if (c.executionPriority() < 0) return c.enterLockup();
    c.pending_ |= uint64_t{1} << kHardFault;
    c.attend();
    return;
  }
  c.pending_ |= uint64_t{1} << kSvc;
  c.attend();
}

// 11100: B label
void opB(CpuImpl& c, uint32_t op) {
  int32_t off = static_cast<int32_t>((op & 0x7FF) << 21) >> 20;
  c.cyc_ += 2;
  c.branchTo(c.r_[15] + 2 + off);
}

// 11110: first half of BL, MSR, MRS, DSB, DMB, ISB (and UDF.W: undefined)
void op32(CpuImpl& c, uint32_t hw1) {
  uint32_t hw2;
  const uint32_t pc = c.curPc();
  if (!c.fetch16(pc + 2, hw2)) return c.busError(pc + 2);
  if ((hw2 & 0xD000) == 0xD000) {  // BL
    uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
    int32_t off = static_cast<int32_t>(imm << 7) >> 7;
    c.r_[14] = (pc + 4) | 1;
    c.cyc_ += 3;
    c.callTo(pc + 4 + off);
    return;
  }
  if ((hw2 & 0xD000) != 0x8000) return c.fault();
  if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR spec_reg, Rn
    unsigned n = hw1 & 0xF, sysm = hw2 & 0xFF;
    if (n == 13 || n == 15) return c.fault();
    uint32_t v = c.r_[n];
    c.cyc_ += 3;
    switch (sysm) {
      case 0: case 1: case 2: case 3:
        c.setFlags(v);
        break;
      case 5: case 6: case 7: break;  // IPSR/EPSR are not writable
      case 8: if (c.usingPsp()) c.otherSp_ = v & ~3u; else c.r_[13] = v & ~3u; break;
      case 9: if (c.usingPsp()) c.r_[13] = v & ~3u; else c.otherSp_ = v & ~3u; break;
      case 16: c.primask_ = v & 1; c.attend(); break;
      case 20:
        if (c.ipsr_ == 0) {
          bool sel = (v >> 1) & 1;
          if (sel != c.spsel_) {
            std::swap(c.r_[13], c.otherSp_);
            c.spsel_ = sel;
          }
        }
        break;
      default: return c.fault();
    }
    c.r_[15] = pc + 4;
    return;
  }
  if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, spec_reg
    unsigned d = (hw2 >> 8) & 0xF, sysm = hw2 & 0xFF;
    if (d == 13 || d == 15) return c.fault();
    uint32_t v = 0;
    c.cyc_ += 3;
    switch (sysm) {
      case 0: case 1: case 2: case 3: case 5: case 6: case 7:
        if (!(sysm & 4)) v |= c.xpsr() & 0xF0000000u;
        if (sysm & 1) v |= c.ipsr_;
        break;  // EPSR reads as zero
      case 8: v = c.msp(); break;
      case 9: v = c.psp(); break;
      case 16: v = c.primask_; break;
      case 20: v = c.control(); break;
      default: return c.fault();
    }
    c.r_[d] = v;
    c.r_[15] = pc + 4;
    return;
  }
  if ((hw1 & 0xFFF0) == 0xF3B0 && (hw2 & 0xFF00) == 0x8F00) {  // DSB, DMB, ISB
    unsigned opt = (hw2 >> 4) & 0xF;
    if (opt < 4 || opt > 6) return c.fault();
    c.cyc_ += 3;
    c.r_[15] = pc + 4;
    return;
  }
  c.fault();
}

// The decode table: every 16-bit opcode to its handler.
#define TWIN_H4(f) {f<0>, f<1>, f<2>, f<3>}
#define TWIN_H8(f) {f<0>, f<1>, f<2>, f<3>, f<4>, f<5>, f<6>, f<7>}
#define TWIN_H16(f) \
  {f<0>, f<1>, f<2>, f<3>, f<4>, f<5>, f<6>, f<7>, f<8>, f<9>, f<10>, f<11>, f<12>, f<13>, f<14>, f<15>}

std::array<Handler, 65536> buildTable() {
  // Sub-operations are template arguments so that each handler is straight
  // code: the switch on the table's number is the only dispatch.
  static const Handler shiftImm[4] = TWIN_H4(opShiftImm);
  static const Handler addSub3[4] = TWIN_H4(opAddSub3);
  static const Handler imm8[4] = TWIN_H4(opImm8);
  static const Handler dataProc[16] = TWIN_H16(opDataProc);
  static const Handler ldStReg[8] = TWIN_H8(opLdStReg);
  static const Handler ldStImm[8] = TWIN_H8(opLdStImm);
  static const Handler bcond[16] = TWIN_H16(opBcond);
  std::array<Handler, 65536> t{};
  for (uint32_t op = 0; op < 65536; ++op) {
    Handler h = opUndefined;
    unsigned top5 = op >> 11;
    if (top5 <= 0x02) h = shiftImm[top5];
    else if (top5 == 0x03) h = addSub3[(op >> 9) & 3];
    else if (top5 <= 0x07) h = imm8[top5 & 3];
    else if ((op & 0xFC00) == 0x4000) h = dataProc[(op >> 6) & 15];
    else if ((op & 0xFF00) == 0x4400) h = opAddHi;
    else if ((op & 0xFF00) == 0x4500) h = opCmpHi;
    else if ((op & 0xFF00) == 0x4600) h = opMovHi;
    else if ((op & 0xFF00) == 0x4700) h = (op & 7) ? opUndefined : opBx;
    else if (top5 == 0x09) h = opLdrLit;
    else if ((op & 0xF000) == 0x5000) h = ldStReg[(op >> 9) & 7];
    else if ((op & 0xE000) == 0x6000 || (op & 0xF000) == 0x8000) h = ldStImm[top5 - 0x0C];
    else if ((op & 0xF000) == 0x9000) h = opLdStSp;
    else if ((op & 0xF000) == 0xA000) h = opAddPcSp;
    else if ((op & 0xFF00) == 0xB000) h = opAdjSp;
    else if ((op & 0xFF00) == 0xB200) h = opExtend;
    else if ((op & 0xFE00) == 0xB400) h = opPush;
    else if (op == 0xB662 || op == 0xB672) h = opCps;
    else if ((op & 0xFF00) == 0xBA00) h = opRev;
    else if ((op & 0xFE00) == 0xBC00) h = opPop;
    else if ((op & 0xFF00) == 0xBE00) h = opBkpt;
    else if ((op & 0xFF0F) == 0xBF00) h = opHint;
    else if ((op & 0xF000) == 0xC000) h = opLdmStm;
    else if ((op & 0xF000) == 0xD000) {
      unsigned cond = (op >> 8) & 0xF;
      h = cond == 0xF ? opSvc : cond == 0xE ? opUndefined : bcond[cond];
    }
    else if (top5 == 0x1C) h = opB;
    else if (top5 == 0x1E) h = op32;
    t[op] = h;
  }
  return t;
}

// Every handler, numbered; run() dispatches with a switch over these numbers
// (dispatch() is inlined into the loop): a table load, a jump, and a direct
// call the compiler inlines where it pays. Forcing every handler inline as
// well was measured slower (register pressure in run()).
constexpr Handler kHandlers[] = {
    opUndefined,     opShiftImm<0>,   opShiftImm<1>,   opShiftImm<2>,   opAddSub3<0>,    opAddSub3<1>,
    opAddSub3<2>,    opAddSub3<3>,    opImm8<0>,       opImm8<1>,       opImm8<2>,       opImm8<3>,
    opDataProc<0>,   opDataProc<1>,   opDataProc<2>,   opDataProc<3>,   opDataProc<4>,   opDataProc<5>,
    opDataProc<6>,   opDataProc<7>,   opDataProc<8>,   opDataProc<9>,   opDataProc<10>,  opDataProc<11>,
    opDataProc<12>,  opDataProc<13>,  opDataProc<14>,  opDataProc<15>,  opAddHi,         opCmpHi,
    opMovHi,         opBx,            opLdrLit,        opLdStReg<0>,    opLdStReg<1>,    opLdStReg<2>,
    opLdStReg<3>,    opLdStReg<4>,    opLdStReg<5>,    opLdStReg<6>,    opLdStReg<7>,    opLdStImm<0>,
    opLdStImm<1>,    opLdStImm<2>,    opLdStImm<3>,    opLdStImm<4>,    opLdStImm<5>,    opLdStSp,
    opAddPcSp,       opAdjSp,         opExtend,        opPush,          opCps,           opRev,
    opPop,           opBkpt,          opHint,          opLdmStm,        opBcond<0>,      opBcond<1>,
    opBcond<2>,      opBcond<3>,      opBcond<4>,      opBcond<5>,      opBcond<6>,      opBcond<7>,
    opBcond<8>,      opBcond<9>,      opBcond<10>,     opBcond<11>,     opBcond<12>,     opBcond<13>,
    opSvc,           opB,             op32,
};
constexpr size_t kNumHandlers = sizeof kHandlers / sizeof kHandlers[0];
static_assert(kNumHandlers == 75, "update the switch in CpuImpl::dispatch");

}  // namespace

Handler handlerFor(unsigned id) { return id < kNumHandlers ? kHandlers[id] : opUndefined; }

const std::array<uint8_t, 65536>& decodeTable() {
  static const std::array<uint8_t, 65536> table = [] {
    const std::array<Handler, 65536> fns = buildTable();
    std::array<uint8_t, 65536> ids{};
    for (size_t op = 0; op < fns.size(); ++op) {
      size_t i = 0;
      while (i < kNumHandlers && kHandlers[i] != fns[op]) ++i;
      ids[op] = static_cast<uint8_t>(i < kNumHandlers ? i : 0);
    }
    return ids;
  }();
  return table;
}

// Forced into run()'s loop (left to itself the compiler made it a call per
// instruction, 5-16 % slower); the rare fetch from a device goes through
// dispatchCold so that the loop holds the switch only once.
__attribute__((always_inline)) inline void CpuImpl::dispatch(uint32_t op) {
#define TWIN_CASE(i) \
  case i:            \
    kHandlers[i](*this, op); \
    return;
#define TWIN_CASE5(i) TWIN_CASE(i) TWIN_CASE(i + 1) TWIN_CASE(i + 2) TWIN_CASE(i + 3) TWIN_CASE(i + 4)
  switch (table_[op]) {
    TWIN_CASE5(0) TWIN_CASE5(5) TWIN_CASE5(10) TWIN_CASE5(15) TWIN_CASE5(20) TWIN_CASE5(25) TWIN_CASE5(30)
    TWIN_CASE5(35) TWIN_CASE5(40) TWIN_CASE5(45) TWIN_CASE5(50) TWIN_CASE5(55) TWIN_CASE5(60) TWIN_CASE5(65)
    TWIN_CASE5(70)
    default: opUndefined(*this, op); return;
  }
#undef TWIN_CASE5
#undef TWIN_CASE
}

void CpuImpl::dispatchCold(uint32_t op) { dispatch(op); }

// ---------------------------------------------------------------------------
// 3. Exception model
// ---------------------------------------------------------------------------
void CpuImpl::takeException(unsigned exc) {
  // Stack the 8-word frame on the current stack, 8-byte aligned; xPSR bit 9
  // records the padding word.
  uint32_t sp = r_[13];
  uint32_t align = (sp >> 2) & 1;
  uint32_t frame = (sp - 0x20) & ~(align << 2);
  uint32_t psr = xpsr() | (align << 9);
  const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], r_[15], psr};
  pending_ &= ~(uint64_t{1} << exc);
  for (unsigned i = 0; i < 8; ++i) {
    if (!store<4>(frame + 4 * i, words[i])) {
      // A fault while stacking: HardFault, or lock-up from HardFault.
      // store() has already raised it; r15 must stay the return address and
      // the interrupted exception stays pending.
      r_[15] = words[6];
      pending_ |= uint64_t{1} << exc;
      if (exc == kHardFault) enterLockup();
      return;
    }
  }
  r_[13] = frame;
  if (ipsr_ != 0) {
    r_[14] = kExcReturnHandler;
  } else if (spsel_) {
    r_[14] = kExcReturnThreadPsp;
    std::swap(r_[13], otherSp_);  // the handler runs on MSP
  } else {
    r_[14] = kExcReturnThreadMsp;
  }
  ipsr_ = exc;
  spsel_ = false;
  active_ |= uint64_t{1} << exc;
  uint32_t vector = 0;
  if (!peek32(exc * 4, vector)) {
    lastBusError_ = exc * 4;
    ++busErrors_;
    enterLockup();
    return;
  }
  r_[15] = vector & ~1u;
  tbit_ = vector & 1;
  cyc_ += kExceptionEntryCycles;
  sleeping_ = false;
  attend();
}

void CpuImpl::exceptionReturn(uint32_t excReturn) {
  cyc_ += kExceptionReturnCycles;
  attend();  // a pending exception may now tail-chain
  bool toThread, toPsp;
  switch (excReturn) {
    case kExcReturnHandler: toThread = false; toPsp = false; break;
    case kExcReturnThreadMsp: toThread = true; toPsp = false; break;
    case kExcReturnThreadPsp: toThread = true; toPsp = true; break;
    default: return fault();  // not a valid EXC_RETURN
  }
  // Handler mode always runs on MSP, so r13 is MSP here.
  uint32_t frame = toPsp ? otherSp_ : r_[13];
  uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i) {
    if (!load<4>(frame + 4 * i, w[i])) return;  // fault raised at the BX/POP
  }
  active_ &= ~(uint64_t{1} << ipsr_);
  uint32_t sp = frame + 0x20 + (((w[7] >> 9) & 1) << 2);
  if (toPsp) {
    otherSp_ = sp;
    std::swap(r_[13], otherSp_);  // r13 becomes PSP
  } else {
    r_[13] = sp;
  }
  spsel_ = toPsp;
  r_[0] = w[0]; r_[1] = w[1]; r_[2] = w[2]; r_[3] = w[3]; r_[12] = w[4]; r_[14] = w[5];
  r_[15] = w[6] & ~1u;
  setFlags(w[7]);
  tbit_ = (w[7] >> 24) & 1;
  ipsr_ = toThread ? 0 : (w[7] & 0x3F);
  if (!toThread && ipsr_ == 0) ipsr_ = kHardFault;  // unpredictable frame: stay in handler mode
  eventReg_ = true;
  if (toThread && active_ == 0 && (scr_ & scs::kScrSleepOnExit)) {
    sleeping_ = true;
    sleepIsWfe_ = false;
  }
}

bool CpuImpl::wakeCondition() const {
  // WFI wakes for an exception that would preempt were PRIMASK clear; WFE
  // also for the event register. SEVONPEND is not modelled.
  int prio;
  unsigned e = pendingException(&prio);
  if (e && prio < activePriority()) return true;
  return sleepIsWfe_ && eventReg_;
}

// Work at an instruction boundary: stops, lock-up, exceptions, bad state.
bool CpuImpl::service() {
  for (int guard = 0; guard < 64 && attention_; ++guard) {
    attention_ = false;
    forgetIdle();
    if (lockedUp_ || exited_ || resetRequested_ || stopRequested_) {
      attend();  // stays visible until run() consumes it
      return true;
    }
    int prio;
    unsigned e = pendingException(&prio);
    if (e && prio < executionPriority()) {
      takeException(e);
      continue;
    }
    if (!tbit_) {
      faultAt(r_[15]);
      continue;
    }
    if (sleeping_) attention_ = false;
  }
  return false;
}


// ---------------------------------------------------------------------------
// 6. Reset, run loop and idle fast-forward
// ---------------------------------------------------------------------------
void CpuImpl::resetState() {
  std::memset(r_, 0, sizeof r_);
  r_[14] = 0xFFFFFFFF;
  setFlags(0);
  tbit_ = true;
  ipsr_ = 0;
  spsel_ = false;
  primask_ = false;
  otherSp_ = 0;
  eventReg_ = false;
  sleeping_ = false;
  stopRequested_ = resetRequested_ = exited_ = lockedUp_ = false;
  exitStatus_ = 0;
  pending_ = active_ = 0;
  iser_ = 0;
  std::memset(irqPrio_, 0, sizeof irqPrio_);
  svcPrio_ = pendSvPrio_ = sysTickPrio_ = 0;
  scr_ = 0;
  stCsr_ = 0;
  stRvr_ = 0;
  stValue_ = 0;
  stBase_ = cyc_;
  stNext_ = kNever;
  fSize_ = 0;
  forgetIdle();
  attend();
}

void CpuImpl::reset() {
  resetState();
  uint32_t sp = 0, pc = 0;
  if (!peek32(0, sp) || !peek32(4, pc)) {
    lastBusError_ = 0;
    ++busErrors_;
    lockedUp_ = true;
    return;
  }
  r_[13] = sp & ~3u;
  r_[15] = pc & ~1u;
  tbit_ = pc & 1;
}

// An idle loop: the same architectural state at the same backward branch,
// with no change to memory and no side-effecting read in between, repeats
// exactly until an event; jump over whole iterations up to the next event or
// deadline. Each backward-branch address keeps its own snapshot (a few slots),
// so other back edges inside the pass (an inner loop, a call's return) do not
// overwrite the one of the loop itself.
void CpuImpl::idleCheck() {
  const uint32_t pc = r_[15];
  IdleSnapshot* slot = nullptr;
  for (IdleSnapshot& s : ffSlots_) {
    if (s.epoch != 0 && s.regs[15] == pc) {
      slot = &s;
      break;
    }
  }
  if (slot && slot->epoch == ffEpoch_ && cyc_ > slot->cyc && std::memcmp(slot->regs, r_, sizeof r_) == 0 &&
      slot->psr == xpsr() && slot->otherSp == otherSp_ && slot->misc == miscState()) {
    uint64_t period = cyc_ - slot->cyc;
    uint64_t limit = std::min(limit_, stNext_);
    if (limit > cyc_ && limit != kNever) {
      uint64_t n = (limit - cyc_) / period;
      if (n > 0) {
        cyc_ += n * period;
        icount_ += n * (icount_ + 1 - slot->icount);
        ffSkipped_ += n * period;
      }
    }
  }
  if (!slot) {
    slot = &ffSlots_[ffNext_];
    ffNext_ = (ffNext_ + 1) % kIdleSlots;
  }
  std::memcpy(slot->regs, r_, sizeof r_);
  slot->psr = xpsr();
  slot->otherSp = otherSp_;
  slot->misc = miscState();
  slot->cyc = cyc_;
  slot->icount = icount_ + 1;  // this branch counts when it retires
  slot->epoch = ffEpoch_;
}

// The dispatch loop, threaded: every handler ends with its own copy of the
// fetch and the jump to the next handler, so that each indirect jump is
// predicted from the instruction before it (one shared jump mispredicts on
// almost every change of handler). Runs until the limit, attention (which
// zeroes the limit) or a fetch that stops; every instruction is charged and
// counted exactly as a plain loop would.
void CpuImpl::threaded() {
  static void* const labels[kNumHandlers] = {
      &&h0, &&h1, &&h2, &&h3, &&h4, &&h5, &&h6, &&h7, &&h8, &&h9, &&h10, &&h11, &&h12, &&h13, &&h14, &&h15,
      &&h16, &&h17, &&h18, &&h19, &&h20, &&h21, &&h22, &&h23, &&h24, &&h25, &&h26, &&h27, &&h28, &&h29, &&h30,
      &&h31, &&h32, &&h33, &&h34, &&h35, &&h36, &&h37, &&h38, &&h39, &&h40, &&h41, &&h42, &&h43, &&h44, &&h45,
      &&h46, &&h47, &&h48, &&h49, &&h50, &&h51, &&h52, &&h53, &&h54, &&h55, &&h56, &&h57, &&h58, &&h59, &&h60,
      &&h61, &&h62, &&h63, &&h64, &&h65, &&h66, &&h67, &&h68, &&h69, &&h70, &&h71, &&h72, &&h73, &&h74};
  // Opcode -> its handler's label: one load from the opcode to the jump (the
  // handler-number table and the label array would be two in a row). Whole
  // addresses, not offsets from a first label: clang cannot assemble the
  // differences of label addresses (the GDB fuzzer builds this file with it).
  // Filled once, from the decode table.
  static void* jump[65536];
  static std::once_flag filled;
  std::call_once(filled, [&] {
    for (uint32_t i = 0; i < 65536; ++i) jump[i] = labels[table_[i]];
  });
  uint32_t op, pc, off;
#define TWIN_FETCH()                                        \
  do {                                                      \
    if (__builtin_expect(cyc_ >= limit_, 0)) return;        \
    pc = r_[15];                                            \
    off = pc - fBase_;                                      \
    if (__builtin_expect(off >= fSize_, 0)) goto miss;      \
    uint16_t half;                                          \
    std::memcpy(&half, fPtr_ + off, 2);                     \
    op = half;                                              \
    r_[15] = pc + 2;                                        \
    cyc_ += fCost_;                                         \
    goto* jump[op];                                         \
  } while (0)
  TWIN_FETCH();
miss:
  if (__builtin_expect(hwCount_ != 0, 0) && hwBreakAt(pc)) return;
  if (!refetch(pc)) {
    if (!fetchDevice(pc, op)) {
      lastBusError_ = pc;
      ++busErrors_;
      faultAt(pc);
      return;
    }
    r_[15] = pc + 2;
    cyc_ += 1 + fWs_;
    dispatchCold(op);
    ++icount_;
    if (attention_) return;
    TWIN_FETCH();
  }
  {
    off = pc - fBase_;
    uint16_t half;
    std::memcpy(&half, fPtr_ + off, 2);
    op = half;
    r_[15] = pc + 2;
    cyc_ += fCost_;
    goto* jump[op];
  }
#define TWIN_H(i)          \
  h##i:                    \
  kHandlers[i](*this, op); \
  ++icount_;               \
  TWIN_FETCH();
  // B<cond> and B: a taken one may lead into a translated block (jit.cpp).
#define TWIN_HB(i)                                                  \
  h##i:                                                             \
  kHandlers[i](*this, op);                                          \
  ++icount_;                                                        \
  if (r_[15] != pc + 2 && jitOn_) {                                 \
    const JitSlot& s = jitSlots_[(r_[15] >> 1) & (kJitSlots - 1)];  \
    if (s.pc != r_[15] || s.code != kJitNone) jitEnter();           \
  }                                                                 \
  TWIN_FETCH();
  TWIN_H(0)
  TWIN_H(1)
  TWIN_H(2)
  TWIN_H(3)
  TWIN_H(4)
  TWIN_H(5)
  TWIN_H(6)
  TWIN_H(7)
  TWIN_H(8)
  TWIN_H(9)
  TWIN_H(10)
  TWIN_H(11)
  TWIN_H(12)
  TWIN_H(13)
  TWIN_H(14)
  TWIN_H(15)
  TWIN_H(16)
  TWIN_H(17)
  TWIN_H(18)
  TWIN_H(19)
  TWIN_H(20)
  TWIN_H(21)
  TWIN_H(22)
  TWIN_H(23)
  TWIN_H(24)
  TWIN_H(25)
  TWIN_H(26)
  TWIN_H(27)
  TWIN_H(28)
  TWIN_H(29)
  TWIN_H(30)
  TWIN_H(31)
  TWIN_H(32)
  TWIN_H(33)
  TWIN_H(34)
  TWIN_H(35)
  TWIN_H(36)
  TWIN_H(37)
  TWIN_H(38)
  TWIN_H(39)
  TWIN_H(40)
  TWIN_H(41)
  TWIN_H(42)
  TWIN_H(43)
  TWIN_H(44)
  TWIN_H(45)
  TWIN_H(46)
  TWIN_H(47)
  TWIN_H(48)
  TWIN_H(49)
  TWIN_H(50)
  TWIN_H(51)
  TWIN_H(52)
  TWIN_H(53)
  TWIN_H(54)
  TWIN_H(55)
  TWIN_H(56)
  TWIN_H(57)
  TWIN_HB(58)
  TWIN_HB(59)
  TWIN_HB(60)
  TWIN_HB(61)
  TWIN_HB(62)
  TWIN_HB(63)
  TWIN_HB(64)
  TWIN_HB(65)
  TWIN_HB(66)
  TWIN_HB(67)
  TWIN_HB(68)
  TWIN_HB(69)
  TWIN_HB(70)
  TWIN_HB(71)
  TWIN_H(72)
  TWIN_HB(73)
  TWIN_H(74)
#undef TWIN_H
#undef TWIN_HB
#undef TWIN_FETCH
}

StopReason CpuImpl::run(uint64_t deadline) {
  inRun_ = true;
  deadline_ = deadline;
  forgetIdle();  // devices may have changed between runs
  if (debugEvent_.kind != DebugEvent::Kind::None) debugEvent_ = DebugEvent{};
  StopReason reason = StopReason::Deadline;
  for (;;) {
    if (cyc_ >= stNext_) sysTickEvents();
    if (__builtin_expect(haltRequest_.load(std::memory_order_relaxed), 0)) haltRequested();
    if (attention_ && service()) {
      if (lockedUp_) reason = StopReason::Lockup;
      else if (exited_) reason = StopReason::Exit;
      else if (resetRequested_) { reason = StopReason::ResetRequest; resetRequested_ = false; attend(); }
      else { reason = StopReason::Halted; stopRequested_ = false; attend(); }
      break;
    }
    if (sleeping_) {
      if (wakeCondition()) {
        sleeping_ = false;
        if (sleepIsWfe_) eventReg_ = false;
        attend();
        continue;
      }
      uint64_t to = std::min(deadline_, stNext_);
      if (cyc_ < to) cyc_ = to;
      if (cyc_ >= deadline_) break;
      continue;
    }
    if (cyc_ >= deadline_) break;
    limit_ = std::min(deadline_, stNext_);
    // A run that starts where a translated block does (the last one ended
    // at the limit there) starts in it.
    if (jitOn_) {
      const JitSlot& s = jitSlots_[(r_[15] >> 1) & (kJitSlots - 1)];
      if (s.pc == r_[15] && s.code > kJitNone) jitEnter();
    }
    threaded();
  }
  inRun_ = false;
  return reason;
}

// ---------------------------------------------------------------------------
// 7. Debugging: halt, step, breakpoints, watchpoints, debugger memory access
// ---------------------------------------------------------------------------
StopReason CpuImpl::step() {
  // Every instruction costs at least one cycle and an exception entry ends
  // the run at once, so a one-cycle deadline is exactly one step. A step
  // executes the instruction it starts on, breakpoint or not.
  stepFrom_ = r_[15];
  stepArmed_ = true;
  StopReason r = run(cyc_ + 1);
  stepArmed_ = false;
  return r;
}

void CpuImpl::haltRequested() {
  haltRequest_.store(false, std::memory_order_relaxed);
  debugStop(DebugEvent::Kind::HaltRequest, r_[15]);
}

bool CpuImpl::hwBreakAt(uint32_t pc) {
  if (stepArmed_) {
    stepArmed_ = false;
    if (pc == stepFrom_) return false;
  }
  for (unsigned i = 0; i < hwCount_; ++i)
    if (hwBps_[i] == pc) {
      debugStop(DebugEvent::Kind::HardBreakpoint, pc);
      fSize_ = 0;  // the next run fetches here again and stops again
      return true;
    }
  return false;
}

// The window never holds a hardware breakpoint, so reaching one misses it.
void CpuImpl::clipFetchWindow(uint32_t pc) {
  uint32_t lo = fBase_;
  uint64_t hi = uint64_t{fBase_} + fSize_;
  for (unsigned i = 0; i < hwCount_; ++i) {
    uint32_t b = hwBps_[i];
    if (b > pc && b < hi) hi = b;
    if (b < pc && b >= lo) lo = b + 2;
    if (b == pc) {  // being stepped over: this instruction only
      lo = pc;
      hi = std::min<uint64_t>(hi, uint64_t{pc} + 2);
    }
  }
  fPtr_ += lo - fBase_;
  fBase_ = lo;
  fSize_ = static_cast<uint32_t>(hi - lo);
}

void CpuImpl::watchCheck(uint32_t a, unsigned size, bool isWrite) {
  for (unsigned i = 0; i < watchCount_; ++i) {
    const Watch& w = watches_[i];
    bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == isWrite;
    if (kindMatches && uint64_t{a} + size > w.addr && a < uint64_t{w.addr} + w.len) {
      debugStop(DebugEvent::Kind::Watchpoint, w.addr, w.kind);
      return;
    }
  }
}

void CpuImpl::updateWatchOverlay() {
  std::vector<std::pair<uint32_t, uint64_t>> ranges;
  for (unsigned i = 0; i < watchCount_; ++i)
    ranges.emplace_back(watches_[i].addr, uint64_t{watches_[i].addr} + watches_[i].len);
  map_.setWatchedRanges(ranges);
  forgetIdle();
}

bool CpuImpl::setSoftBreakpoint(uint32_t addr, bool on) {
  auto it = std::find_if(softBps_.begin(), softBps_.end(), [&](const SoftBreakpoint& b) { return b.addr == addr; });
  if (!on) {
    if (it == softBps_.end()) return true;
    const Region* r = map_.findUnwatched(addr);
    if (r && r->data) std::memcpy(r->data + (addr - r->base), &it->original, 2);
    softBps_.erase(it);
    forgetIdle();
    return true;
  }
  if (it != softBps_.end()) return true;  // inserting twice is harmless
  const Region* r = map_.findUnwatched(addr);
  if ((addr & 1) || !r || !r->data || r->writes != WriteRule::Allow || r->end < uint64_t{addr} + 2) return false;
  SoftBreakpoint b{addr, 0};
  std::memcpy(&b.original, r->data + (addr - r->base), 2);
  const uint16_t bkptOp = 0xBE00;
  std::memcpy(r->data + (addr - r->base), &bkptOp, 2);
  softBps_.push_back(b);
  forgetIdle();
  return true;
}

bool CpuImpl::setHardBreakpoint(uint32_t addr, bool on) {
  addr &= ~1u;
  unsigned i = 0;
  while (i < hwCount_ && hwBps_[i] != addr) ++i;
  if (on) {
    if (i == hwCount_) {
      if (hwCount_ == kHardBreakpoints) return false;
      hwBps_[hwCount_++] = addr;
    }
  } else if (i < hwCount_) {
    hwBps_[i] = hwBps_[--hwCount_];
  }
  fSize_ = 0;  // windows are cut around the breakpoints
  return true;
}

bool CpuImpl::setWatchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) {
  if (len == 0) len = 1;
  unsigned i = 0;
  while (i < watchCount_ && !(watches_[i].addr == addr && watches_[i].len == len && watches_[i].kind == kind)) ++i;
  if (on) {
    if (i < watchCount_) return true;
    if (watchCount_ == kWatchpoints) return false;
    watches_[watchCount_++] = Watch{addr, len, kind};
  } else {
    if (i == watchCount_) return true;
    watches_[i] = watches_[--watchCount_];
  }
  updateWatchOverlay();
  return true;
}

void CpuImpl::clearDebugPoints() {
  while (!softBps_.empty()) setSoftBreakpoint(softBps_.back().addr, false);
  hwCount_ = 0;
  fSize_ = 0;
  if (watchCount_) {
    watchCount_ = 0;
    updateWatchOverlay();
  }
}

uint32_t CpuImpl::debugRead(uint32_t addr, uint8_t* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t a = addr + done;
    const Region* r = map_.findUnwatched(a);
    if (!r) break;
    if (r->data) {
      // Up to the region's end, or one byte where a page holds several regions.
      const Region* e = map_.pageEntry(a);
      uint64_t end = map_.isMixed(e) ? uint64_t{a} + 1 : r->end;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - done, end - a));
      std::memcpy(buf + done, r->data + (a - r->base), n);
      done += n;
      continue;
    }
    unsigned size = (a & 3) == 0 && len - done >= 4 ? 4 : (a & 1) == 0 && len - done >= 2 ? 2 : 1;
    uint32_t v = 0;
    if (!r->dev || !r->dev->debugRead(a, size, v, cyc_)) break;
    for (unsigned k = 0; k < size; ++k) buf[done + k] = static_cast<uint8_t>(v >> (8 * k));
    done += size;
  }
  // The debugger sees the code under its own breakpoints.
  for (const SoftBreakpoint& b : softBps_)
    for (unsigned k = 0; k < 2; ++k)
      if (b.addr + k >= addr && b.addr + k - addr < done) buf[b.addr + k - addr] = static_cast<uint8_t>(b.original >> (8 * k));
  return done;
}

uint32_t CpuImpl::debugWrite(uint32_t addr, const uint8_t* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t a = addr + done;
    const Region* r = map_.findUnwatched(a);
    if (!r) break;
    if (r->data) {
      if (r->writes != WriteRule::Allow) break;
      const Region* e = map_.pageEntry(a);
      uint64_t end = map_.isMixed(e) ? uint64_t{a} + 1 : r->end;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - done, end - a));
      std::memcpy(r->data + (a - r->base), buf + done, n);
      done += n;
      continue;
    }
    unsigned size = (a & 3) == 0 && len - done >= 4 ? 4 : (a & 1) == 0 && len - done >= 2 ? 2 : 1;
    uint32_t v = 0;
    for (unsigned k = 0; k < size; ++k) v |= uint32_t{buf[done + k]} << (8 * k);
    if (!r->dev || !r->dev->debugWrite(a, size, v, cyc_)) break;
    done += size;
  }
  // New code under a breakpoint becomes the code it restores; the BKPT stays.
  for (SoftBreakpoint& b : softBps_) {
    bool touched = false;
    for (unsigned k = 0; k < 2; ++k) {
      if (b.addr + k >= addr && b.addr + k - addr < done) {
        uint16_t mask = static_cast<uint16_t>(0xFF << (8 * k));
        b.original = static_cast<uint16_t>((b.original & ~mask) | (uint16_t{buf[b.addr + k - addr]} << (8 * k)));
        touched = true;
      }
    }
    if (touched) {
      const Region* r = map_.findUnwatched(b.addr);
      const uint16_t bkptOp = 0xBE00;
      if (r && r->data) std::memcpy(r->data + (b.addr - r->base), &bkptOp, 2);
    }
  }
  forgetIdle();
  return done;
}

}  // namespace twin::core::impl

namespace twin::core {
std::unique_ptr<Cpu> Cpu::create() { return std::make_unique<impl::CpuImpl>(); }
}  // namespace twin::core
