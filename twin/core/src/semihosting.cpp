// 5. BKPT: the debugger's software breakpoints first, then semihosting
// (BKPT 0xAB, operation in r0, parameter in r1), then the embedder's hook.
#include "cpu_impl.h"

namespace twin::core::impl {

constexpr uint8_t kSemihostingBkpt = 0xAB;

void CpuImpl::bkpt(uint8_t imm) {
  if (!softBps_.empty()) {
    uint32_t pc = curPc();
    for (const SoftBreakpoint& b : softBps_)
      if (b.addr == pc) {
        r_[15] = pc;
        debugStop(DebugEvent::Kind::SoftBreakpoint, pc);
        return;
      }
  }
  if (imm == kSemihostingBkpt && semihost_) {
    sideEffect();  // output the repeat would give again
    semihosting();
    return;
  }
  if (!bkptHook_) return fault();
  sideEffect();  // the hook may do anything
  switch (bkptHook_(*this, imm)) {
    case BkptAction::Resume: break;
    case BkptAction::Fault: fault(); break;
    case BkptAction::Stop:
      r_[15] = curPc();
      stopRequested_ = true;
      attend();
      break;
  }
}

void CpuImpl::semihosting() {
  constexpr uint32_t kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kExit = 0x18, kExitExtended = 0x20;
  constexpr uint32_t kApplicationExit = 0x20026;
  constexpr size_t kMaxText = 1 << 20;  // a runaway string stops here
  uint32_t opNum = r_[0], arg = r_[1];
  switch (opNum) {
    case kWriteC: {
      uint8_t ch;
      if (peek8(arg, ch)) semihost_(std::string(1, static_cast<char>(ch)));
      break;
    }
    case kWrite0: {
      std::string s;
      uint8_t ch;
      while (s.size() < kMaxText && peek8(arg + static_cast<uint32_t>(s.size()), ch) && ch) s.push_back(static_cast<char>(ch));
      semihost_(s);
      break;
    }
    case kWrite: {
      uint32_t handle = 0, buf = 0, len = 0;
      if (!peek32(arg, handle) || !peek32(arg + 4, buf) || !peek32(arg + 8, len)) {
        r_[0] = ~0u;
        break;
      }
      std::string s;
      uint32_t done = 0;
      uint8_t ch;
      while (done < len && done < kMaxText && peek8(buf + done, ch)) {
        s.push_back(static_cast<char>(ch));
        ++done;
      }
      if (handle == 1 || handle == 2) semihost_(s);
      r_[0] = len - done;  // bytes not written
      break;
    }
    case kExit: {
      // AArch32: r1 is the reason itself. Some libraries pass a block
      // {reason, subcode} as on AArch64; accept that too.
      uint32_t reason = arg, sub = 0;
      if (arg != kApplicationExit && peek32(arg, reason) && reason == kApplicationExit && peek32(arg + 4, sub)) {
        exitStatus_ = static_cast<int>(sub);
      } else {
        exitStatus_ = arg == kApplicationExit ? 0 : 1;
      }
      exited_ = true;
      attend();
      break;
    }
    case kExitExtended: {
      uint32_t reason = 0, sub = 0;
      if (!peek32(arg, reason) || !peek32(arg + 4, sub)) {
        exitStatus_ = 1;
      } else {
        exitStatus_ = reason == kApplicationExit ? static_cast<int>(sub) : 1;
      }
      exited_ = true;
      attend();
      break;
    }
    default:
      r_[0] = ~0u;  // not supported
      break;
  }
}
}  // namespace twin::core::impl
