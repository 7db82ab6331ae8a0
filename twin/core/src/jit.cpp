// Translated blocks: the hot loops run as x86-64 code.
//
// A block starts at an address the interpreter reached kJitHot times through
// a taken B/B<cond> (or where a block before it ended) and holds the
// instructions up to and including the next branch (B, B<cond>, BL, BX,
// POP {pc}, a write to PC), or up to the first one it does not take (BKPT,
// SVC, CPS, undefined). ALU work, moves, compares, extensions, SP arithmetic,
// ADR, loads and stores, PUSH, POP, BL and BX run as x86-64 code; the rest
// (shifts by a register, LDM/STM, hints, the 32-bit system instructions) and
// every access the code cannot make itself (a TLB miss, a device, a store to
// a page with wait states, a misaligned address, stack words across a page,
// a branch that is an exception return or clears the Thumb bit) go through a
// call of the interpreter's own handler, with the interpreter's state for
// that instruction (r_[15] its address + 2, its fetch charged): the handler
// does exactly what the interpreter does, values, wait states, device side
// effects and epochs, faults, stops and shorter runs. After a call the block
// goes on only if PC is where it was heading, the map is the one it was
// translated for, its code is unchanged (after a store) and the run limit
// still lets the rest run; otherwise it leaves with the state the handler
// left. A block runs only when the interpreter would have run every
// instruction of it (the cycle before its last instruction is below the run
// limit, checked again after every call and every load's wait states), so
// the run stops at the same instruction as without blocks; cycles and
// instructions are added per pass with the interpreter's costs. A store that
// changes memory is a side effect for fast-forward, as in store(); one into
// the block's own code leaves the block after it. A taken backward branch
// with fast-forward on calls idleCheck() with the state the interpreter
// would have there (BX and POP {pc} compare the target as written, as
// branchTo() does). A block that ends at a branch or falls through goes on
// into the block translated for the next PC, if any, while the run limit
// allows (what jitEnter's loop does, without returning); a run that starts
// at a block starts in it. A block keeps a copy of its code and compares it
// at every entry, so any writer (guest stores, flash programming, a
// debugger, a soft breakpoint, a loader) is caught: a changed block is
// dropped and the interpreter runs the new code. Hardware breakpoints turn
// blocks off (the interpreter's fetch window meets them). Only on x86-64
// Linux; elsewhere everything runs in the interpreter.
#include "cpu_impl.h"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define TWIN_JIT_X64 1
#else
#define TWIN_JIT_X64 0
#endif

namespace twin::core::impl {

#if TWIN_JIT_X64
namespace {

constexpr size_t kJitBufferBytes = size_t{1} << 22;
constexpr unsigned kMaxBlockInstructions = 32;
constexpr size_t kMaxBlockBytes = 32768;  // more than 32 instructions with call-outs emit

// x86-64 registers used: eax, ecx, edx as scratch, rbx = the CpuImpl.
enum : uint8_t { kEax = 0, kEcx = 1, kEdx = 2 };
// Condition codes of jcc/setcc.
enum : uint8_t { kO = 0x0, kB = 0x2, kAe = 0x3, kE = 0x4, kNe = 0x5, kS = 0x8, kNs = 0x9 };

struct Emitter {
  uint8_t* p;
  uint8_t* end;
  bool ok = true;
  void b(uint8_t x) {
    if (p < end) *p++ = x;
    else ok = false;
  }
  void d32(uint32_t x) {
    for (int i = 0; i < 4; ++i) b(static_cast<uint8_t>(x >> (8 * i)));
  }
  void d64(uint64_t x) {
    for (int i = 0; i < 8; ++i) b(static_cast<uint8_t>(x >> (8 * i)));
  }
  // ModRM for [rbx + disp32] with the given reg field.
  void mem(uint8_t reg, int32_t disp) {
    b(static_cast<uint8_t>(0x80 | (reg << 3) | 3));
    d32(static_cast<uint32_t>(disp));
  }
  // 32-bit moves between eax/ecx/edx and any host register (r8-r15 with REX).
  void movRR(uint8_t dst, uint8_t src) {
    uint8_t rex = static_cast<uint8_t>(0x40 | ((src >> 3) << 2) | (dst >> 3));
    if (rex != 0x40) b(rex);
    b(0x89);
    b(static_cast<uint8_t>(0xC0 | ((src & 7) << 3) | (dst & 7)));
  }
  void ldHost(uint8_t r, int32_t disp) {
    if (r >= 8) b(0x44);
    b(0x8B);
    mem(r & 7, disp);
  }
  void stHost(uint8_t r, int32_t disp) {
    if (r >= 8) b(0x44);
    b(0x89);
    mem(r & 7, disp);
  }
  void ld(uint8_t r, int32_t disp) { b(0x8B); mem(r, disp); }        // mov r32, [rbx+d]
  void st(uint8_t r, int32_t disp) { b(0x89); mem(r, disp); }        // mov [rbx+d], r32
  void st8(uint8_t r, int32_t disp) { b(0x88); mem(r, disp); }       // mov [rbx+d], r8
  void ld8(uint8_t r, int32_t disp) { b(0x8A); mem(r, disp); }       // mov r8, [rbx+d]
  void stImm(int32_t disp, uint32_t v) { b(0xC7); mem(0, disp); d32(v); }
  void setcc(uint8_t cc, int32_t disp) { b(0x0F); b(static_cast<uint8_t>(0x90 | cc)); mem(0, disp); }
  // op r/m32(dst), r32(src): add 01, or 09, adc 11, sbb 19, and 21, sub 29, xor 31, cmp 39.
  void alu(uint8_t opc, uint8_t dst, uint8_t src) { b(opc); b(static_cast<uint8_t>(0xC0 | (src << 3) | dst)); }
  void movImm(uint8_t r, uint32_t v) {
    if (r >= 8) b(0x41);
    b(static_cast<uint8_t>(0xB8 + (r & 7)));
    d32(v);
  }
  void shiftImm(uint8_t ext, uint8_t r, uint8_t n) { b(0xC1); b(static_cast<uint8_t>(0xC0 | (ext << 3) | r)); b(n); }
  void addImm(uint8_t r, uint32_t v) { b(0x81); b(static_cast<uint8_t>(0xC0 | r)); d32(v); }
  void andImm(uint8_t r, uint32_t v) { b(0x81); b(static_cast<uint8_t>(0xE0 | r)); d32(v); }
  void add64Mem(int32_t disp, uint32_t v) { b(0x48); b(0x81); mem(0, disp); d32(v); }  // add qword [rbx+d], imm32
  void cmp32MemImm8(int32_t disp, uint8_t v) { b(0x83); mem(7, disp); b(v); }
  void cmp8MemImm(int32_t disp, uint8_t v) { b(0x80); mem(7, disp); b(v); }
  // jcc/jmp rel32 to be patched; returns the place of the displacement.
  uint8_t* jcc(uint8_t cc) {
    b(0x0F);
    b(static_cast<uint8_t>(0x80 | cc));
    uint8_t* at = p;
    d32(0);
    return at;
  }
  uint8_t* jmp() {
    b(0xE9);
    uint8_t* at = p;
    d32(0);
    return at;
  }
  void patch(uint8_t* at, const uint8_t* target) {
    if (!ok) return;
    int32_t rel = static_cast<int32_t>(target - (at + 4));
    std::memcpy(at, &rel, 4);
  }
};

}  // namespace

// The interpreter's idleCheck() for a block's taken backward branch.
static void jitIdleCheck(CpuImpl* c) { c->idleCheck(); }

void CpuImpl::jitFlush() {
  for (JitSlot& s : jitSlots_) s = JitSlot{};
  jitUsed_ = 0;
  ++jitGen_;
}

void CpuImpl::jitRelease() {
  if (jitBuf_) munmap(jitBuf_, kJitBufferBytes);
  jitBuf_ = nullptr;
}

uintptr_t CpuImpl::jitCompile(uint32_t start) {
  // The block's code: plain memory of one region, in the page table whole.
  const Region* e = map_.pageEntry(start);
  if (!e || map_.isMixed(e) || !e->data || map_.watchRegion() == e) return kJitNone;
  const uint32_t cost = 1 + e->waitStates;
  const uint8_t* host = e->data + (start - e->base);
  const uint64_t avail = e->end - start;

  // How an instruction runs in the block: as x86-64 code, or by a call of
  // the interpreter's handler (with the state it has there), the last one of
  // the block when it may branch.
  enum Kind : uint8_t { kNative, kCall, kCallEnd };
  struct Ins {
    uint32_t op, pc;
    uint8_t id, kind;
    uint16_t op2;  // a 32-bit one's second halfword
  };
  Ins ins[kMaxBlockInstructions];
  unsigned n = 0, bytes = 0;
  bool terminated = false, endsCall = false;
  const std::array<uint8_t, 65536>& table = table_;
  while (n < kMaxBlockInstructions && bytes + 2u <= avail) {
    uint16_t op;
    std::memcpy(&op, host + bytes, 2);
    uint8_t id = table[op];
    bool ok;
    uint8_t kind = kNative;
    unsigned len = 2;
    unsigned d = op & 7, m = (op >> 3) & 15;
    switch (id) {
      case 1: case 2: case 3:                    // shifts by an immediate
      case 4: case 5: case 6: case 7:            // ADDS/SUBS three operands
      case 8: case 9: case 10: case 11:          // MOVS/CMP/ADDS/SUBS #imm8
      case 12: case 13: case 17: case 18: case 20: case 21: case 22: case 23:
      case 24: case 25: case 26: case 27:        // data processing but the register shifts
      case 48: case 49: case 50:                 // ADR / ADD Rd, SP; ADD/SUB SP; extensions
      case 32:                                   // LDR Rt, [PC, #imm]
      case 36: case 37: case 38: case 39: case 40:  // LDRSB/LDR/LDRH/LDRB/LDRSH Rt, [Rn, Rm]
      case 42: case 44: case 46:                 // LDR/LDRB/LDRH Rt, [Rn, #imm]
        ok = true;
        break;
      case 33: case 34: case 35:                 // STR/STRH/STRB Rt, [Rn, Rm]
      case 41: case 43: case 45:                 // STR/STRB/STRH Rt, [Rn, #imm]
      case 47:                                   // LDR/STR Rt, [SP, #imm]
        ok = true;
        break;
      case 28: case 30:                          // ADD/MOV high registers: to PC a branch
        ok = true;
        if ((d | ((op >> 4) & 8)) == 15) kind = kCallEnd;
        else if (m == 15) kind = kCall;
        break;
      case 29:                                   // CMP high registers
        ok = true;
        if ((d | ((op >> 4) & 8)) == 15 || m == 15) kind = kCall;
        break;
      case 53:                                   // REV, REV16, REVSH
        ok = ((op >> 6) & 3) != 2;
        break;
      case 14: case 15: case 16: case 19:        // shifts and rotation by a register
      case 51: case 56: case 57:                 // PUSH, hints, LDM/STM
        ok = true;
        kind = kCall;
        break;
      case 54:                                   // POP, with PC a branch
        ok = true;
        kind = (op & 0x100) ? kCallEnd : kCall;
        break;
      case 31:                                   // BX, BLX
        ok = true;
        kind = kCallEnd;
        break;
      case 74:                                   // BL and the other 32-bit ones
        len = 4;
        ok = bytes + 4u <= avail;
        kind = kCallEnd;
        break;
      default:
        ok = (id >= 58 && id <= 71) || id == 73;  // B<cond>, B: the block's end
        terminated = ok;
        break;
    }
    if (!ok) break;
    uint16_t op2 = 0;
    if (len == 4) std::memcpy(&op2, host + bytes + 2, 2);
    ins[n] = Ins{op, start + bytes, id, kind, op2};
    ++n;
    bytes += len;
    if (terminated) break;
    if (kind == kCallEnd) {
      endsCall = true;
      break;
    }
  }
  if (n < (endsCall ? 1u : 2u)) return kJitNone;
  bool selfLoop = false;  // ends in a B/B<cond> back to its start
  if (terminated) {
    const Ins& b = ins[n - 1];
    const int32_t offs = b.id == 73 ? static_cast<int32_t>((b.op & 0x7FF) << 21) >> 20
                                    : static_cast<int8_t>(b.op & 0xFF) * 2;
    selfLoop = b.pc + 4 + static_cast<uint32_t>(offs) == start;
  }

  if (!jitBuf_) {
    void* m = mmap(nullptr, kJitBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      jitOn_ = false;
      return kJitNone;
    }
    jitBuf_ = static_cast<uint8_t*>(m);
    jitUsed_ = 0;
  }
  if (jitUsed_ + kMaxBlockBytes > kJitBufferBytes) jitFlush();
  // Only the pages this block may fill are made writable (the whole buffer
  // each time cost as much as the blocks saved, a rig being made anew for
  // every case of a sweep).
  const uintptr_t pageMask = ~static_cast<uintptr_t>(4095);
  uint8_t* const wrFrom = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(jitBuf_ + jitUsed_) & pageMask);
  const size_t wrBytes = std::min<size_t>(jitBuf_ + kJitBufferBytes - wrFrom,
                                          (jitUsed_ % 4096) + kMaxBlockBytes + 4095) & pageMask;
  if (mprotect(wrFrom, wrBytes, PROT_READ | PROT_WRITE) != 0) {
    jitOn_ = false;
    return kJitNone;
  }

  auto off = [this](const void* field) {
    return static_cast<int32_t>(reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(this));
  };
  const int32_t oCyc = off(&cyc_), oIcount = off(&icount_), oLimit = off(&limit_), oN = off(&nRes_),
                oZ = off(&zRes_), oC = off(&cf_), oV = off(&vf_), oFf = off(&fastForward_), oPc = off(&r_[15]);
  auto R = [&](unsigned k) { return off(&r_[k]); };
  static_assert(sizeof(TlbEntry) == 16, "the translated load indexes the TLB by 16-byte entries");
  const int32_t oTlbTag = off(&tlbLoad_[0].tag), oTlbWs = off(&tlbLoad_[0].waitStates),
                oTlbHost = off(&tlbLoad_[0].host);
  const int32_t oStTag = off(&tlbStore_[0].tag), oStWs = off(&tlbStore_[0].waitStates),
                oStHost = off(&tlbStore_[0].host), oEpoch = off(&ffEpoch_), oGen = off(&jitGen_),
                oIpsr = off(&ipsr_);

  uint8_t* const code = jitBuf_ + jitUsed_;
  const Emitter pre{code, code + kMaxBlockBytes};
  const unsigned body = terminated ? n - 1 : n;
  // Every instruction but the last runs only if the interpreter would run it.
  // Costs as the interpreter charges them: fetch and wait states, +1 for a
  // load or store, a cycle a register for PUSH/POP, a branch's own; what a
  // handler adds beyond these (wait states, a device's) moves rbp instead.
  uint32_t prefix[kMaxBlockInstructions + 1] = {};
  for (unsigned k = 0; k < n; ++k) {
    const uint8_t id = ins[k].id;
    const uint32_t op = ins[k].op;
    const bool isLoad = id == 32 || (id >= 33 && id <= 47);  // loads and stores
    uint32_t extra = isLoad ? 1 : 0;
    const unsigned regs = __builtin_popcount(op & 0xFF);
    if (id == 51) extra = regs + ((op >> 8) & 1);                     // PUSH: a cycle a register
    else if (id == 54) extra = regs + ((op & 0x100) ? 1 + 3 : 0);     // POP, and the branch to PC
    else if (id == 57) extra = regs;                                  // LDM/STM
    else if (id == 74 && (ins[k].op2 & 0xD000) == 0xD000) extra = 3;  // BL
    else if (id == 31) extra = 2;                                     // BX/BLX
    else if ((id == 28 || id == 30) && ins[k].kind == kCallEnd) extra = 2;  // ADD/MOV PC
    prefix[k + 1] = prefix[k] + cost + extra;
  }
  const uint32_t beforeLast = prefix[n - 1];
  // The body is emitted twice: first to learn which guest registers it uses
  // and which instruction last sets each flag, then for real with those
  // registers in host registers and only the last setting of each flag stored
  // (the block runs whole or not at all, so only its end state is seen; a
  // block that reads C keeps every C).
  // A handler's call needs the interpreter's state before its instruction,
  // and the block may leave there or after it (as after a load's wait
  // states), so a flag setting is dropped only when the next one comes
  // before any such point.
  Emitter x = pre;
  bool collecting = true, readsC = false;
  unsigned i = 0;
  enum : unsigned { kFNz, kFC, kFV };
  bool sets[3][kMaxBlockInstructions] = {}, need[3][kMaxBlockInstructions] = {};
  signed char hreg[16];
  std::fill(hreg, hreg + 16, -1);
  bool used[16] = {}, written[16] = {};
  auto want = [&](unsigned f) {
    if (collecting) sets[f][i] = true;
    return collecting || need[f][i] || (f == kFC && readsC);
  };
  auto wantNz = [&] { return want(kFNz); };
  auto wantC = [&] { return want(kFC); };
  auto wantV = [&] { return want(kFV); };
  auto gl = [&](uint8_t r, unsigned k) {
    used[k] = true;
    if (hreg[k] >= 0) x.movRR(r, static_cast<uint8_t>(hreg[k]));
    else x.ld(r, R(k));
  };
  auto gs = [&](uint8_t r, unsigned k) {
    used[k] = written[k] = true;
    if (hreg[k] >= 0) x.movRR(static_cast<uint8_t>(hreg[k]), r);
    else x.st(r, R(k));
  };
  auto gsImm = [&](unsigned k, uint32_t v) {
    used[k] = written[k] = true;
    if (hreg[k] >= 0) x.movImm(static_cast<uint8_t>(hreg[k]), v);
    else x.stImm(R(k), v);
  };
  std::vector<std::pair<uint8_t*, unsigned>> bails;  // jump to the way out before instruction k
  std::vector<std::pair<uint8_t*, unsigned>> limits;  // the same, for the run limit
  std::vector<std::pair<uint8_t*, unsigned>> slows;  // jump to the handler's call for instruction k
  // An access at the address in eax through a TLB (tag, wait states, host page at these offsets):
  // made by the interpreter's handler unless aligned, a hit and without wait states; then rdx
  // is the host page and eax the offset in it.
  // With waits, an entry with wait states is taken too, its wait states in ecx.
  auto throughTlb = [&](unsigned size, int32_t tag, int32_t ws, int32_t host, unsigned span = 0,
                        bool waits = false) {
    if (size > 1) {
      x.b(0xA9); x.d32(size - 1);                       // test eax, size-1
      slows.emplace_back(x.jcc(kNe), i);
    }
    if (span > size) {                                  // words in a row: all in the page
      x.alu(0x89, kEcx, kEax);                          // mov ecx, eax
      x.andImm(kEcx, (1u << MemoryMap::kPageBits) - 1);
      x.b(0x81); x.b(0xF9); x.d32((1u << MemoryMap::kPageBits) - span);  // cmp ecx, imm32
      slows.emplace_back(x.jcc(0x7), i);                // ja
    }
    x.alu(0x89, kEcx, kEax);                            // mov ecx, eax
    x.shiftImm(5, kEcx, MemoryMap::kPageBits);          // shr ecx, page bits
    x.alu(0x89, kEdx, kEcx);                            // mov edx, ecx
    x.shiftImm(5, kEdx, kTlbFold);                      // shr edx, fold
    x.alu(0x31, kEdx, kEcx);                            // xor edx, ecx: tlbIndex()
    x.andImm(kEdx, kTlbEntries - 1);
    x.shiftImm(4, kEdx, 4);                             // shl edx, 4: 16-byte entries
    x.b(0x39); x.b(0x8C); x.b(0x13); x.d32(static_cast<uint32_t>(tag));   // cmp [rbx+rdx+tag], ecx
    slows.emplace_back(x.jcc(kNe), i);
    if (waits) {
      x.b(0x8B); x.b(0x8C); x.b(0x13); x.d32(static_cast<uint32_t>(ws));  // mov ecx, [rbx+rdx+ws]
    } else {
      x.b(0x83); x.b(0xBC); x.b(0x13); x.d32(static_cast<uint32_t>(ws)); x.b(0);  // cmp dword [rbx+rdx+ws], 0
      slows.emplace_back(x.jcc(kNe), i);
    }
    x.b(0x48); x.b(0x8B); x.b(0x94); x.b(0x13); x.d32(static_cast<uint32_t>(host));  // mov rdx, [rbx+rdx+host]
    x.andImm(kEax, (1u << MemoryMap::kPageBits) - 1);
  };
  // Loads: address in eax; through the data TLB when its entry has no wait states.
  // A page with wait states (flash) adds them as load() does; the rest of
  // the block then runs only if the run limit still lets all of it run.
  auto load = [&](unsigned size, bool sign, unsigned t) {
    throughTlb(size, oTlbTag, oTlbWs, oTlbHost, 0, true);
    if (size == 4) { x.b(0x8B); }
    else { x.b(0x0F); x.b(size == 2 ? (sign ? 0xBF : 0xB7) : (sign ? 0xBE : 0xB6)); }
    x.b(0x04); x.b(0x02);                               // eax <- [rdx+rax]
    gs(kEax, t);
    x.b(0x85); x.b(0xC9);                               // test ecx, ecx
    uint8_t* none = x.jcc(kE);
    x.b(0x48); x.b(0x01); x.b(0xCD);                    // add rbp, rcx
    if (i + 1 < n) {
      x.b(0x48); x.b(0x8D); x.b(0x85); x.d32(beforeLast);  // lea rax, [rbp + imm32]
      x.b(0x48); x.b(0x3B); x.mem(kEax, oLimit);           // cmp rax, [limit]
      limits.emplace_back(x.jcc(kAe), i + 1);
    }
    x.patch(none, x.p);
  };
  // Stores: address in eax; through the store TLB as store() does (a store
  // that changes memory is a side effect for fast-forward). One into this
  // block's own code leaves it after the store: the rest runs as changed.
  auto store = [&](unsigned size, unsigned t) {
    throughTlb(size, oStTag, oStWs, oStHost);
    gl(kEcx, t);
    auto sized = [&](uint8_t opc32) {                   // op [rdx+rax], ecx/cx/cl
      if (size == 2) x.b(0x66);
      x.b(size == 1 ? static_cast<uint8_t>(opc32 - 1) : opc32);
      x.b(0x0C); x.b(0x02);
    };
    x.cmp8MemImm(oFf, 0);
    uint8_t* same1 = x.jcc(kE);
    sized(0x39);                                        // cmp [rdx+rax], value
    uint8_t* same2 = x.jcc(kE);
    x.add64Mem(oEpoch, 1);                              // sideEffect()
    x.patch(same1, x.p);
    x.patch(same2, x.p);
    sized(0x89);                                        // mov [rdx+rax], value
    x.b(0x48); x.b(0x8D); x.b(0x0C); x.b(0x02);         // lea rcx, [rdx+rax]
    x.b(0x48); x.b(0xBA); x.d64(reinterpret_cast<uintptr_t>(host) - (size - 1));  // mov rdx, imm64
    x.b(0x48); x.b(0x29); x.b(0xD1);                    // sub rcx, rdx
    x.b(0x48); x.b(0x81); x.b(0xF9); x.d32(bytes + size - 1);  // cmp rcx, imm32
    bails.emplace_back(x.jcc(kB), i + 1);
  };
  auto nz = [&] {
    if (!wantNz()) return;
    x.st(kEax, oN);
    x.st(kEax, oZ);
  };
  auto setC = [&](uint8_t cc) {
    if (wantC()) x.setcc(cc, oC);
  };
  auto setV = [&] {
    if (wantV()) x.setcc(kO, oV);
  };
  auto subFlags = [&] {  // after sub/cmp/sbb: C = no borrow
    setC(kAe);
    setV();
  };
  auto addFlags = [&] {
    setC(kB);
    setV();
  };
  // The cycle and instruction counts live in rbp and r15 while the block
  // runs, less the block's static costs up to the instruction at hand
  // (prefix); registers, counts and all go back to memory at every way out
  // and before a call.
  auto loadCached = [&] {
    for (unsigned k = 0; k < 16; ++k)
      if (hreg[k] >= 0) x.ldHost(static_cast<uint8_t>(hreg[k]), R(k));
    x.b(0x48); x.b(0x8B); x.mem(5, oCyc);        // mov rbp, [cyc]
    x.b(0x4C); x.b(0x8B); x.mem(7, oIcount);     // mov r15, [icount]
  };
  auto storeCached = [&] {
    for (unsigned k = 0; k < 16; ++k)
      if (hreg[k] >= 0 && written[k]) x.stHost(static_cast<uint8_t>(hreg[k]), R(k));
    x.b(0x48); x.b(0x89); x.mem(5, oCyc);        // mov [cyc], rbp
    x.b(0x4C); x.b(0x89); x.mem(7, oIcount);     // mov [icount], r15
  };
  auto addCycles = [&](uint32_t v) { x.b(0x48); x.b(0x81); x.b(0xC5); x.d32(v); };        // add rbp, imm32
  auto addInstructions = [&](uint32_t v) { x.b(0x49); x.b(0x81); x.b(0xC7); x.d32(v); };  // add r15, imm32
  std::vector<uint8_t*> toEpilogue;
  auto exitWith = [&](unsigned why) {
    x.movImm(kEax, why);
    toEpilogue.push_back(x.jmp());
  };
  // A block that ends at a branch (or before an instruction it leaves to
  // the interpreter) goes on into the block translated for the next PC,
  // without returning, while the run may go on: what jitEnter's loop does.
  // The state is in memory.
  static_assert(sizeof(JitSlot) == 24, "the chain indexes the slots by 24-byte entries");
  const int32_t oSlotPc = off(&jitSlots_[0].pc), oSlotChain = off(&jitSlots_[0].chain);
  auto chainOrExit = [&](unsigned why) {
    std::vector<uint8_t*> no;
    x.b(0x48); x.b(0x8B); x.mem(kEax, oCyc);                    // mov rax, [cyc]
    x.b(0x48); x.b(0x3B); x.mem(kEax, oLimit);                  // cmp rax, [limit]
    no.push_back(x.jcc(kAe));
    x.ld(kEax, oPc);                                            // mov eax, [pc]
    x.alu(0x89, kEcx, kEax);                                    // mov ecx, eax
    x.shiftImm(5, kEcx, 1);                                     // shr ecx, 1
    x.andImm(kEcx, kJitSlots - 1);
    x.b(0x48); x.b(0x8D); x.b(0x0C); x.b(0x49);                 // lea rcx, [rcx+rcx*2]
    x.b(0x39); x.b(0x84); x.b(0xCB); x.d32(static_cast<uint32_t>(oSlotPc));  // cmp [rbx+rcx*8+pc], eax
    no.push_back(x.jcc(kNe));
    x.b(0x48); x.b(0x8B); x.b(0x84); x.b(0xCB); x.d32(static_cast<uint32_t>(oSlotChain));  // mov rax, [rbx+rcx*8+chain]
    x.b(0x48); x.b(0x85); x.b(0xC0);                            // test rax, rax
    no.push_back(x.jcc(kE));
    x.b(0xFF); x.b(0xE0);                                       // jmp rax
    for (uint8_t* j : no) x.patch(j, x.p);
    exitWith(why);
  };
  bool pad = false;  // the pushes leave the stack 8 bytes off a call's alignment
  auto callFn = [&](uintptr_t fn) {
    if (pad) { x.b(0x48); x.b(0x83); x.b(0xEC); x.b(0x08); }  // sub rsp, 8
    x.b(0x48); x.b(0xB8); x.d64(fn);                            // mov rax, fn
    x.b(0xFF); x.b(0xD0);                                       // call rax
    if (pad) { x.b(0x48); x.b(0x83); x.b(0xC4); x.b(0x08); }  // add rsp, 8
  };
  // A call of instruction k's handler, with the state the interpreter has
  // while k executes (r_[15] = its address + 2, its fetch charged). The
  // handler does all the access does: cycles, wait states, a device's side
  // effects, a fault, a stop or a shorter run. The block goes on after it
  // only when that could not have changed what comes next: PC where it was
  // heading, the map it was translated for, its code unchanged (after a
  // store) and the run limit still past its last instruction; else it leaves
  // with the state the handler left. A block's last call (a branch) always
  // leaves.
  bool callAt[kMaxBlockInstructions] = {};
  std::vector<uint8_t*> toOut, toStale, toCheck;
  auto writes = [&](unsigned k) {
    const uint8_t id = ins[k].id;
    const bool ldBit = (ins[k].op & 0x800) != 0;
    return (id >= 33 && id <= 35) || id == 41 || id == 43 || id == 45 || (id == 47 && !ldBit) || id == 51 ||
           (id == 57 && !ldBit);
  };
  auto callOut = [&](unsigned k, bool last) {
    if (collecting) callAt[k] = true;
    addCycles(prefix[k] + cost);
    addInstructions(k);
    storeCached();
    x.stImm(oPc, ins[k].pc + 2);
    x.b(0x48); x.b(0x89); x.b(0xDF);                            // mov rdi, rbx
    x.b(0xBE); x.d32(ins[k].op);                                // mov esi, op
    callFn(reinterpret_cast<uintptr_t>(handlerFor(ins[k].id)));
    x.b(0x48); x.b(0xFF); x.mem(0, oIcount);                    // inc qword [icount], as after a handler
    if (last) {
      chainOrExit(kJitTaken);
      return;
    }
    x.b(0x81); x.mem(7, oPc); x.d32(ins[k].pc + 2);             // cmp dword [pc], imm32
    toOut.push_back(x.jcc(kNe));
    x.b(0x81); x.mem(7, oGen); x.d32(jitGen_);                  // cmp dword [gen], imm32
    toOut.push_back(x.jcc(kNe));
    if (writes(k)) {
      x.b(0xE8);                                                // call the code check
      toCheck.push_back(x.p);
      x.d32(0);
      toStale.push_back(x.jcc(kNe));
    }
    if (k + 1 < n) {
      x.b(0x48); x.b(0x8B); x.mem(kEax, oCyc);                  // mov rax, [cyc]
      x.b(0x48); x.b(0x05); x.d32(prefix[n - 1] - prefix[k + 1]);  // add rax, imm32
      x.b(0x48); x.b(0x3B); x.mem(kEax, oLimit);                // cmp rax, [limit]
      toOut.push_back(x.jcc(kAe));
    }
    loadCached();
    addCycles(0u - prefix[k + 1]);
    addInstructions(0u - (k + 1));
  };
  const uint8_t* joinAt[kMaxBlockInstructions] = {};  // after instruction k in the main path
  // The block's last instruction when it branches with r_[15] already set:
  // its costs, idleCheck() as branchTo() calls it (eax the target as
  // written, compared with this instruction's address), on to the next block.
  auto endBranch = [&](bool mayIdle, uint32_t cur) {
    addCycles(prefix[n]);
    if (mayIdle) {
      x.cmp8MemImm(oFf, 0);
      uint8_t* skip1 = x.jcc(kE);
      x.b(0x3D); x.d32(cur);                                    // cmp eax, imm32
      uint8_t* skip2 = x.jcc(0x7);                              // ja: a forward branch
      addInstructions(n - 1);
      storeCached();
      x.b(0x48); x.b(0x89); x.b(0xDF);                          // mov rdi, rbx
      callFn(reinterpret_cast<uintptr_t>(&jitIdleCheck));
      loadCached();
      addInstructions(1);
      uint8_t* joined = x.jmp();
      x.patch(skip1, x.p);
      x.patch(skip2, x.p);
      addInstructions(n);
      x.patch(joined, x.p);
    } else {
      addInstructions(n);
    }
    storeCached();
    chainOrExit(kJitTaken);
  };
  // [rdx+rax+d8] with ecx: mov ecx, [..] 8B, mov [..], ecx 89, cmp [..], ecx 39.
  auto stackWord = [&](uint8_t opc, unsigned d8) { x.b(opc); x.b(0x4C); x.b(0x02); x.b(static_cast<uint8_t>(d8)); };
  // PUSH, POP, BL and BX as x86-64 code where the interpreter's handler
  // would do nothing more: stack words through the TLB in one page without
  // wait states, a branch in thread mode with the Thumb bit set; anything
  // else goes to the handler's call (slows). False: the handler does it all.
  auto nativeCall = [&](unsigned k) -> bool {
    const uint32_t op = ins[k].op;
    const uint8_t id = ins[k].id;
    const unsigned regs = __builtin_popcount(op & 0xFF);
    if (id == 74 && (ins[k].op2 & 0xD000) == 0xD000) {          // BL
      const uint32_t hw1 = op, hw2 = ins[k].op2;
      uint32_t sb = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
      uint32_t i1 = !(j1 ^ sb), i2 = !(j2 ^ sb);
      uint32_t imm = (sb << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
      int32_t offs = static_cast<int32_t>(imm << 7) >> 7;
      gsImm(14, (ins[k].pc + 4) | 1);
      x.stImm(oPc, (ins[k].pc + 4 + static_cast<uint32_t>(offs)) & ~1u);
      endBranch(false, 0);
      return true;
    }
    if (id == 31 && !(op & 0x80) && ((op >> 3) & 15) != 15) {  // BX Rm
      gl(kEax, (op >> 3) & 15);
      x.b(0xA8); x.b(0x01);                                     // test al, 1
      slows.emplace_back(x.jcc(kE), k);
      x.cmp32MemImm8(oIpsr, 0);                                 // handler mode: maybe an exception return
      uint8_t* thread = x.jcc(kE);
      x.b(0x3D); x.d32(kExcReturnPrefix);                       // cmp eax, 0xF0000000
      slows.emplace_back(x.jcc(kAe), k);
      x.patch(thread, x.p);
      x.alu(0x89, kEcx, kEax);
      x.andImm(kEcx, ~1u);
      x.st(kEcx, oPc);
      endBranch(true, ins[k].pc);
      return true;
    }
    if (id == 54 && (regs != 0 || (op & 0x100))) {              // POP
      const bool toPc = (op & 0x100) != 0;
      const unsigned count = regs + (toPc ? 1 : 0);
      gl(kEax, 13);
      throughTlb(4, oTlbTag, oTlbWs, oTlbHost, 4 * count);
      if (toPc) {
        stackWord(0x8B, 4 * (count - 1));                       // the new PC
        x.b(0xF6); x.b(0xC1); x.b(0x01);                        // test cl, 1
        slows.emplace_back(x.jcc(kE), k);
        x.cmp32MemImm8(oIpsr, 0);
        uint8_t* thread = x.jcc(kE);
        x.b(0x81); x.b(0xF9); x.d32(kExcReturnPrefix);          // cmp ecx, 0xF0000000
        slows.emplace_back(x.jcc(kAe), k);
        x.patch(thread, x.p);
      }
      unsigned w = 0;
      for (unsigned r = 0; r < 8; ++r)
        if (op & (1u << r)) {
          stackWord(0x8B, 4 * w++);
          gs(kEcx, r);
        }
      if (toPc) stackWord(0x8B, 4 * w);
      gl(kEdx, 13);
      x.addImm(kEdx, 4 * count);
      gs(kEdx, 13);
      if (!toPc) {
        joinAt[k] = x.p;
        return true;
      }
      x.alu(0x89, kEax, kEcx);                                  // mov eax, ecx: the target as popped
      x.andImm(kEcx, ~1u);
      x.st(kEcx, oPc);
      endBranch(true, ins[k].pc);
      return true;
    }
    if (id == 51) {                                             // PUSH
      const unsigned count = regs + ((op >> 8) & 1);
      gl(kEax, 13);
      x.addImm(kEax, 0u - 4 * count);
      throughTlb(4, oStTag, oStWs, oStHost, 4 * count);
      unsigned w = 0;
      for (unsigned r = 0; r < 15; ++r) {
        if (r >= 8 && r != 14) continue;
        if (!(r < 8 ? (op >> r) & 1 : (op >> 8) & 1)) continue;
        gl(kEcx, r);
        x.cmp8MemImm(oFf, 0);                                   // a store that changes memory: sideEffect()
        uint8_t* same1 = x.jcc(kE);
        stackWord(0x39, 4 * w);
        uint8_t* same2 = x.jcc(kE);
        x.add64Mem(oEpoch, 1);
        x.patch(same1, x.p);
        x.patch(same2, x.p);
        stackWord(0x89, 4 * w++);
      }
      gl(kEcx, 13);
      x.addImm(kEcx, 0u - 4 * count);
      gs(kEcx, 13);
      // Into this block's own code: leave after it.
      x.b(0x48); x.b(0x8D); x.b(0x0C); x.b(0x02);               // lea rcx, [rdx+rax]
      x.b(0x48); x.b(0xBA); x.d64(reinterpret_cast<uintptr_t>(host) - (4 * count - 1));  // mov rdx, imm64
      x.b(0x48); x.b(0x29); x.b(0xD1);                          // sub rcx, rdx
      x.b(0x48); x.b(0x81); x.b(0xF9); x.d32(bytes + 4 * count - 1);  // cmp rcx, imm32
      bails.emplace_back(x.jcc(kB), k + 1);
      joinAt[k] = x.p;
      return true;
    }
    return false;
  };
  auto emitBody = [&] {
  for (i = 0; i < body; ++i) {
    const uint32_t op = ins[i].op;
    const unsigned d = op & 7, m = (op >> 3) & 7;
    if (ins[i].kind != kNative) {
      if (!nativeCall(i)) callOut(i, ins[i].kind == kCallEnd);
      continue;
    }
    switch (ins[i].id) {
      case 1: case 2: case 3: {  // LSLS/LSRS/ASRS Rd, Rm, #imm5
        unsigned imm = (op >> 6) & 31;
        gl(kEax, m);
        if (ins[i].id == 1) {
          if (imm) { x.shiftImm(4, kEax, static_cast<uint8_t>(imm)); setC(kB); }
        } else if (imm) {
          x.shiftImm(ins[i].id == 2 ? 5 : 7, kEax, static_cast<uint8_t>(imm));
          setC(kB);
        } else {  // #32: C = bit 31, result 0 or the sign
          x.alu(0x89, kEcx, kEax);  // mov ecx, eax
          x.shiftImm(5, kEcx, 31);
          if (wantC()) x.st8(kEcx, oC);
          if (ins[i].id == 2) x.movImm(kEax, 0);
          else x.shiftImm(7, kEax, 31);
        }
        gs(kEax, d);
        nz();
        break;
      }
      case 4: case 5: case 6: case 7: {  // ADDS/SUBS Rd, Rn, Rm|#imm3
        unsigned k = ins[i].id - 4, f = (op >> 6) & 7;
        gl(kEax, m);
        if (k & 2) x.movImm(kEcx, f);
        else gl(kEcx, f);
        x.alu((k & 1) ? 0x29 : 0x01, kEax, kEcx);
        if (k & 1) subFlags(); else addFlags();
        gs(kEax, d);
        nz();
        break;
      }
      case 8: case 9: case 10: case 11: {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
        unsigned k = ins[i].id - 8, dn = (op >> 8) & 7;
        uint32_t imm = op & 0xFF;
        if (k == 0) {
          x.movImm(kEax, imm);
        } else {
          gl(kEax, dn);
          x.movImm(kEcx, imm);
          x.alu(k == 2 ? 0x01 : 0x29, kEax, kEcx);
          if (k == 2) addFlags(); else subFlags();
        }
        if (k != 1) gs(kEax, dn);
        nz();
        break;
      }
      case 32: {  // LDR Rt, [PC, #imm8*4]
        x.movImm(kEax, ((ins[i].pc + 4) & ~3u) + (op & 0xFF) * 4);
        load(4, false, (op >> 8) & 7);
        break;
      }
      case 36: case 37: case 38: case 39: case 40: {  // LDRSB/LDR/LDRH/LDRB/LDRSH Rt, [Rn, Rm]
        static const uint8_t kSize[5] = {1, 4, 2, 1, 2};
        unsigned k = ins[i].id - 36;
        gl(kEax, m);
        gl(kEcx, (op >> 6) & 7);
        x.alu(0x01, kEax, kEcx);
        load(kSize[k], k == 0 || k == 4, d);
        break;
      }
      case 42: case 44: case 46: {  // LDR/LDRB/LDRH Rt, [Rn, #imm5*size]
        unsigned size = ins[i].id == 42 ? 4 : ins[i].id == 44 ? 1 : 2;
        gl(kEax, m);
        x.addImm(kEax, ((op >> 6) & 31) * size);
        load(size, false, d);
        break;
      }
      case 47: {  // LDR/STR Rt, [SP, #imm8*4]
        gl(kEax, 13);
        x.addImm(kEax, (op & 0xFF) * 4);
        if (op & 0x800) load(4, false, (op >> 8) & 7);
        else store(4, (op >> 8) & 7);
        break;
      }
      case 33: case 34: case 35: {  // STR/STRH/STRB Rt, [Rn, Rm]
        static const uint8_t kSize[3] = {4, 2, 1};
        gl(kEax, m);
        gl(kEcx, (op >> 6) & 7);
        x.alu(0x01, kEax, kEcx);
        store(kSize[ins[i].id - 33], d);
        break;
      }
      case 41: case 43: case 45: {  // STR/STRB/STRH Rt, [Rn, #imm5*size]
        unsigned size = ins[i].id == 41 ? 4 : ins[i].id == 43 ? 1 : 2;
        gl(kEax, m);
        x.addImm(kEax, ((op >> 6) & 31) * size);
        store(size, d);
        break;
      }
      case 28: case 30: {  // ADD/MOV Rd, Rm (high registers, no flags)
        unsigned dh = d | ((op >> 4) & 8), mh = (op >> 3) & 15;
        gl(kEax, mh);
        if (ins[i].id == 28) {
          gl(kEcx, dh);
          x.alu(0x01, kEax, kEcx);
        }
        if (dh == 13) x.andImm(kEax, ~3u);
        gs(kEax, dh);
        break;
      }
      case 29: {  // CMP Rn, Rm (high registers)
        unsigned nh = d | ((op >> 4) & 8), mh = (op >> 3) & 15;
        gl(kEax, nh);
        gl(kEcx, mh);
        x.alu(0x29, kEax, kEcx);
        subFlags();
        nz();
        break;
      }
      case 48: {  // ADR Rd / ADD Rd, SP, #imm8*4
        unsigned rd = (op >> 8) & 7;
        uint32_t imm = (op & 0xFF) * 4;
        if (op & 0x800) {
          gl(kEax, 13);
          x.addImm(kEax, imm);
          gs(kEax, rd);
        } else {
          gsImm(rd, ((ins[i].pc + 4) & ~3u) + imm);
        }
        break;
      }
      case 49: {  // ADD/SUB SP, SP, #imm7*4
        uint32_t imm = (op & 0x7F) * 4;
        gl(kEax, 13);
        x.addImm(kEax, (op & 0x80) ? 0u - imm : imm);
        gs(kEax, 13);
        break;
      }
      case 50: {  // SXTH, SXTB, UXTH, UXTB
        static const uint8_t kExt[4] = {0xBF, 0xBE, 0xB7, 0xB6};
        gl(kEax, m);
        x.b(0x0F); x.b(kExt[(op >> 6) & 3]); x.b(0xC0);
        gs(kEax, d);
        break;
      }
      case 53: {  // REV, REV16, REVSH
        unsigned k = (op >> 6) & 3;
        gl(kEax, m);
        if (k == 0) {
          x.b(0x0F); x.b(0xC8);                          // bswap eax
        } else if (k == 1) {
          x.b(0x0F); x.b(0xC8);                          // bswap eax
          x.shiftImm(0, kEax, 16);                       // rol eax, 16
        } else {
          x.b(0x66); x.shiftImm(0, kEax, 8);             // rol ax, 8
          x.b(0x0F); x.b(0xBF); x.b(0xC0);               // movsx eax, ax
        }
        gs(kEax, d);
        break;
      }
      default: {  // data processing, register operands (ids 12..27)
        unsigned k = ins[i].id - 12;
        gl(kEax, d);
        gl(kEcx, m);
        bool store = true;
        switch (k) {
          case 0x0: x.alu(0x21, kEax, kEcx); break;                      // ANDS
          case 0x1: x.alu(0x31, kEax, kEcx); break;                      // EORS
          case 0x5:                                                      // ADCS
            readsC = true;
            x.ld8(kEdx, oC);
            x.b(0x80); x.b(0xC2); x.b(0xFF);                             // add dl, 0xFF: CF = C
            x.alu(0x11, kEax, kEcx);
            addFlags();
            break;
          case 0x6:                                                      // SBCS
            readsC = true;
            x.cmp8MemImm(oC, 1);                                         // CF = !C
            x.alu(0x19, kEax, kEcx);
            subFlags();
            break;
          case 0x8: x.alu(0x21, kEax, kEcx); store = false; break;       // TST
          case 0x9:                                                      // RSBS Rd, Rm, #0
            x.movImm(kEax, 0);
            x.alu(0x29, kEax, kEcx);
            subFlags();
            break;
          case 0xA: x.alu(0x29, kEax, kEcx); subFlags(); store = false; break;  // CMP
          case 0xB: x.alu(0x01, kEax, kEcx); addFlags(); store = false; break;  // CMN
          case 0xC: x.alu(0x09, kEax, kEcx); break;                      // ORRS
          case 0xD: x.b(0x0F); x.b(0xAF); x.b(0xC1); break;              // MULS: imul eax, ecx
          case 0xE:                                                      // BICS
            x.b(0xF7); x.b(0xD1);                                        // not ecx
            x.alu(0x21, kEax, kEcx);
            break;
          default:                                                       // MVNS
            x.alu(0x89, kEax, kEcx);                                     // mov eax, ecx
            x.b(0xF7); x.b(0xD0);                                        // not eax
            break;
        }
        if (store) gs(kEax, d);
        nz();
        break;
      }
    }
    joinAt[i] = x.p;
  }
  };
  // Pass 1 into a scratch buffer; then the allocation: guest registers in
  // order of first use onto the free host registers.
  {
    std::vector<uint8_t> scratch(kMaxBlockBytes);
    x = Emitter{scratch.data(), scratch.data() + scratch.size()};
    emitBody();
    collecting = false;
    bool bailAt[kMaxBlockInstructions + 1] = {};
    for (const auto& b : bails) bailAt[b.second] = true;
    for (const auto& b : limits) bailAt[b.second] = true;
    for (const auto& b : slows) bailAt[b.second] = true;
    for (unsigned k = 0; k < n; ++k) bailAt[k] = bailAt[k] || callAt[k];
    bails.clear();
    limits.clear();
    slows.clear();
    toOut.clear();
    toStale.clear();
    toCheck.clear();
    toEpilogue.clear();
    for (unsigned f = 0; f < 3; ++f)
      for (unsigned a = 0; a < body; ++a) {
        if (!sets[f][a]) continue;
        need[f][a] = true;
        for (unsigned b = a + 1; b < body && !bailAt[b]; ++b)
          if (sets[f][b]) {
            need[f][a] = false;
            break;
          }
      }
    // The ones a call may change first: they need no saving.
    // (rbp holds the cycle count, r15 the instruction count.) A block that
    // calls handlers on every pass keeps its registers in memory: writing
    // them back and reloading them around each call cost more than they
    // saved.
    // Only a block that loops on itself keeps registers in host registers:
    // one run once and gone on from loads and stores each register once.
    bool inMemory = !terminated || !selfLoop;
    for (unsigned k = 0; k < n; ++k) inMemory = inMemory || callAt[k];
    static const uint8_t kHostRegs[] = {6, 7, 8, 9, 10, 11, 12, 13, 14};  // rsi rdi r8-r11 r12-r14
    unsigned next = 0;
    for (unsigned k = 0; k < 16 && next < sizeof kHostRegs && !inMemory; ++k)
      if (used[k]) hreg[k] = static_cast<signed char>(kHostRegs[next++]);
  }
  x = pre;

  // rbx and the callee-saved registers the block uses; an odd count of pushes
  // leaves the stack aligned for a call.
  // Every block saves the same ones, so that one can go on into another.
  const std::vector<uint8_t> saved = {3, 5, 15, 12, 13, 14};
  pad = saved.size() % 2 == 0;
  auto push = [&](uint8_t r) {
    if (r >= 8) x.b(0x41);
    x.b(static_cast<uint8_t>(0x50 + (r & 7)));
  };
  auto pop = [&](uint8_t r) {
    if (r >= 8) x.b(0x41);
    x.b(static_cast<uint8_t>(0x58 + (r & 7)));
  };
  for (uint8_t r : saved) push(r);
  x.b(0x48); x.b(0x89); x.b(0xFB);                // mov rbx, rdi
  jitChain_ = reinterpret_cast<uintptr_t>(x.p);   // a block before this one jumps in here
  // The copy of the code, compared with memory: jumps on a difference.
  std::vector<uint8_t*> stale;
  auto compareCode = [&](std::vector<uint8_t*>& differ) {
  x.b(0x48); x.b(0xB8); x.d64(reinterpret_cast<uintptr_t>(host));  // mov rax, host
  for (unsigned k = 0; k < bytes;) {
    if (bytes - k >= 8) {
      uint64_t v;
      std::memcpy(&v, host + k, 8);
      x.b(0x48); x.b(0xB9); x.d64(v);                     // mov rcx, imm64
      x.b(0x48); x.b(0x39); x.b(0x88); x.d32(k);          // cmp [rax+k], rcx
      k += 8;
    } else if (bytes - k >= 4) {
      uint32_t v;
      std::memcpy(&v, host + k, 4);
      x.b(0x81); x.b(0xB8); x.d32(k); x.d32(v);           // cmp dword [rax+k], imm32
      k += 4;
    } else {
      uint16_t v;
      std::memcpy(&v, host + k, 2);
      x.b(0x66); x.b(0x81); x.b(0xB8); x.d32(k); x.b(v & 0xFF); x.b(v >> 8);  // cmp word [rax+k], imm16
      k += 2;
    }
    differ.push_back(x.jcc(kNe));
  }
  };
  compareCode(stale);
  loadCached();
  uint8_t* const top = x.p;
  x.b(0x48); x.b(0x8D); x.b(0x85); x.d32(beforeLast);    // lea rax, [rbp + imm32]
  x.b(0x48); x.b(0x3B); x.mem(kEax, oLimit);              // cmp rax, [limit]
  uint8_t* const toLimit = x.jcc(kAe);
  emitBody();

  const uint32_t after = start + bytes;
  if (endsCall) {
    // The last call left the block.
  } else if (!terminated) {
    addCycles(prefix[n]);
    addInstructions(n);
    x.stImm(oPc, after);
    storeCached();
    chainOrExit(kJitFell);
  } else {
    const Ins& br = ins[n - 1];
    uint32_t target;
    std::vector<uint8_t*> taken;
    if (br.id == 73) {
      target = br.pc + 4 + static_cast<uint32_t>(static_cast<int32_t>((br.op & 0x7FF) << 21) >> 20);
      taken.push_back(x.jmp());
    } else {
      unsigned cond = br.id - 58;
      target = br.pc + 4 + static_cast<uint32_t>(static_cast<int8_t>(br.op & 0xFF) * 2);
      // N = bit 31 of nRes_, Z = zRes_ == 0, C = cf_, V = vf_ (bytes 0/1).
      auto nEqV = [&] {  // ZF set when N == V
        x.ld(kEax, oN);
        x.shiftImm(5, kEax, 31);
        x.b(0x3A); x.mem(kEax, oV);  // cmp al, [vf]
      };
      // When the last instruction before the branch set N and Z, its result
      // is still in eax.
      const bool nzInEax = body > 0 && sets[kFNz][body - 1];
      if (nzInEax && (cond == 0 || cond == 1 || cond == 4 || cond == 5)) {
        x.b(0x85); x.b(0xC0);  // test eax, eax
        static const uint8_t kCc[6] = {kE, kNe, 0, 0, kS, kNs};
        taken.push_back(x.jcc(kCc[cond]));
      } else switch (cond) {
        case 0x0: x.cmp32MemImm8(oZ, 0); taken.push_back(x.jcc(kE)); break;
        case 0x1: x.cmp32MemImm8(oZ, 0); taken.push_back(x.jcc(kNe)); break;
        case 0x2: x.cmp8MemImm(oC, 0); taken.push_back(x.jcc(kNe)); break;
        case 0x3: x.cmp8MemImm(oC, 0); taken.push_back(x.jcc(kE)); break;
        case 0x4: x.cmp32MemImm8(oN, 0); taken.push_back(x.jcc(kS)); break;
        case 0x5: x.cmp32MemImm8(oN, 0); taken.push_back(x.jcc(kNs)); break;
        case 0x6: x.cmp8MemImm(oV, 0); taken.push_back(x.jcc(kNe)); break;
        case 0x7: x.cmp8MemImm(oV, 0); taken.push_back(x.jcc(kE)); break;
        case 0x8: {  // HI: C and not Z
          x.cmp8MemImm(oC, 0);
          uint8_t* no = x.jcc(kE);
          x.cmp32MemImm8(oZ, 0);
          taken.push_back(x.jcc(kNe));
          x.patch(no, x.p);
          break;
        }
        case 0x9:  // LS: not C or Z
          x.cmp8MemImm(oC, 0);
          taken.push_back(x.jcc(kE));
          x.cmp32MemImm8(oZ, 0);
          taken.push_back(x.jcc(kE));
          break;
        case 0xA: nEqV(); taken.push_back(x.jcc(kE)); break;   // GE
        case 0xB: nEqV(); taken.push_back(x.jcc(kNe)); break;  // LT
        case 0xC: {  // GT: not Z and N == V
          x.cmp32MemImm8(oZ, 0);
          uint8_t* no = x.jcc(kE);
          nEqV();
          taken.push_back(x.jcc(kE));
          x.patch(no, x.p);
          break;
        }
        default:  // LE: Z or N != V
          x.cmp32MemImm8(oZ, 0);
          taken.push_back(x.jcc(kE));
          nEqV();
          taken.push_back(x.jcc(kNe));
          break;
      }
      // Not taken.
      addCycles(prefix[n]);
      addInstructions(n);
      x.stImm(oPc, after);
      storeCached();
      chainOrExit(kJitFell);
    }
    for (uint8_t* t : taken) x.patch(t, x.p);
    // Taken: the branch's own cost, then idleCheck() as the interpreter calls
    // it (the branch not yet counted, the registers in memory), then the
    // branch counted.
    addCycles(prefix[n] + 2);
    x.stImm(oPc, target);
    if (target <= br.pc) {
      x.cmp8MemImm(oFf, 0);
      uint8_t* noCheck = x.jcc(kE);
      addInstructions(n - 1);
      storeCached();
      x.b(0x48); x.b(0x89); x.b(0xDF);                  // mov rdi, rbx
      callFn(reinterpret_cast<uintptr_t>(&jitIdleCheck));
      loadCached();                                     // the call kept only some host registers
      addInstructions(1);
      uint8_t* joined = x.jmp();
      x.patch(noCheck, x.p);
      addInstructions(n);
      x.patch(joined, x.p);
    } else {
      addInstructions(n);
    }
    if (target == start) {
      x.patch(x.jmp(), top);
    } else {
      storeCached();
      chainOrExit(kJitTaken);
    }
  }
  x.patch(toLimit, x.p);
  storeCached();
  exitWith(kJitLimit);
  // Ways out before a load the interpreter must make: the instructions before
  // it done and counted, the registers in memory.
  // (And after a load's wait states when the run limit comes first.)
  for (unsigned k = 0; k <= body; ++k)
    for (const auto* list : {&bails, &limits}) {
      bool any = false;
      for (const auto& b : *list) any = any || b.second == k;
      if (!any) continue;
      for (const auto& b : *list)
        if (b.second == k) x.patch(b.first, x.p);
      addCycles(prefix[k]);
      addInstructions(k);
      storeCached();
      x.stImm(oPc, k < n ? ins[k].pc : after);
      exitWith(list == &bails ? kJitBail : kJitLimit);
    }
  // Loads and stores the TLB does not make: the handler's call, then on
  // after the instruction.
  for (unsigned k = 0; k < body; ++k) {
    bool any = false;
    for (const auto& b : slows)
      if (b.second == k) {
        x.patch(b.first, x.p);
        any = true;
      }
    if (!any) continue;
    callOut(k, ins[k].kind == kCallEnd);
    if (ins[k].kind != kCallEnd) x.patch(x.jmp(), joinAt[k]);
  }
  // After a call that changed the run's situation: the handler left the state.
  for (uint8_t* o : toOut) x.patch(o, x.p);
  if (!toOut.empty()) exitWith(kJitLimit);
  // The code check after a call that stored: ZF clear when memory no longer
  // holds the block's code.
  if (!toCheck.empty()) {
    for (uint8_t* c : toCheck) x.patch(c, x.p);
    std::vector<uint8_t*> differ;
    compareCode(differ);
    x.b(0x39); x.b(0xC0);                                  // cmp eax, eax: ZF set
    for (uint8_t* d : differ) x.patch(d, x.p + 1);         // the ret below, ZF clear
    x.b(0xC3);                                             // ret
    x.b(0xC3);                                             // ret
  }
  uint8_t* const staleAt = x.p;
  for (uint8_t* st : stale) x.patch(st, staleAt);
  for (uint8_t* st : toStale) x.patch(st, staleAt);
  x.movImm(kEax, kJitStale);
  for (uint8_t* e : toEpilogue) x.patch(e, x.p);
  for (size_t k = saved.size(); k-- > 0;) pop(saved[k]);
  x.b(0xC3);                                      // ret

  bool ok = x.ok;
  if (ok) {
    jitUsed_ += static_cast<size_t>(x.p - code);
    ++jitBlocks_;
  }
  if (mprotect(wrFrom, wrBytes, PROT_READ | PROT_EXEC) != 0) {
    jitOn_ = false;
    return kJitNone;
  }
  return ok ? reinterpret_cast<uintptr_t>(code) : kJitNone;
}

#if defined(__clang__)
__attribute__((no_sanitize("function")))  // the block is code we wrote, not a C++ function
#endif
void CpuImpl::jitEnter() {
  if (hwCount_ != 0) return;
  for (;;) {
    const uint32_t pc = r_[15];
    JitSlot& s = jitSlots_[(pc >> 1) & (kJitSlots - 1)];
    if (s.pc != pc) {
      s = JitSlot{pc, 1, 0};
      return;
    }
    if (s.code == 0) {
      if (++s.hits < kJitHot) return;
      const uintptr_t code = jitCompile(pc);  // may empty every slot first
      if (!jitOn_) return;
      s = JitSlot{pc, kJitHot, code, code != kJitNone ? jitChain_ : 0};
    }
    if (s.code == kJitNone) return;
    unsigned why = reinterpret_cast<unsigned (*)(CpuImpl*)>(s.code)(this);
    if (!jitOn_) return;
    if (why == kJitStale) {
      // The block that found its code changed (one chained to, maybe) starts
      // at r_[15]: compiled anew from the new code once hot again.
      JitSlot& t = jitSlots_[(r_[15] >> 1) & (kJitSlots - 1)];
      t = JitSlot{r_[15], 0, 0, 0};
      return;
    }
    // A block that mostly leaves at a load or store it cannot make (a device,
    // wait states) costs more than it saves: after enough of those, the
    // interpreter keeps it.
    if (why == kJitBail) {
      s.hits += 4;
      if (s.hits > kJitHot + 256) s.code = kJitNone;
      return;
    }
    if (s.hits > kJitHot) --s.hits;
    if ((why != kJitTaken && why != kJitFell) || cyc_ >= limit_) return;
  }
}

#else  // no translation on this host

void CpuImpl::jitFlush() {}
void CpuImpl::jitRelease() {}
uintptr_t CpuImpl::jitCompile(uint32_t) { return kJitNone; }
void CpuImpl::jitEnter() { jitOn_ = false; }

#endif

}  // namespace twin::core::impl
