// Integer division on the MATH co-processor's divider. The compiler calls these AEABI entry
// points for every '/' and '%'; defining them here keeps libgcc's shift-and-subtract loops out
// of the images. The MATH clock is ungated by the boot header (word 5), not by this code.
//
// The divider is one shared unit: a division is made atomic with PRIMASK so that an interrupt
// handler that divides cannot clobber a division of the code it interrupted.
// Division by zero returns an all-ones quotient and the dividend as remainder (the divider is
// never started for it).
#include "XMC1300.h"

namespace {

struct UDivResult {
  uint32_t quot;
  uint32_t rem;
};

inline UDivResult MathUnsignedDivide(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0u) return {0xFFFFFFFFu, dividend};
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  MATH->DIVCON = MATH_DIVCON_USIGN;  // 32/32 bit, unsigned, starts when DVS is written
  MATH->DVD = dividend;
  MATH->DVS = divisor;
  while ((MATH->DIVST & MATH_DIVST_BSY) != 0u) {
  }
  const UDivResult r{MATH->QUOT, MATH->RMD};
  __set_PRIMASK(primask);
  return r;
}

// r0 = quotient, r1 = remainder (AAPCS returns a 64-bit value in r0:r1, low word in r0).
inline uint64_t Pack(uint32_t quot, uint32_t rem) { return (static_cast<uint64_t>(rem) << 32) | quot; }

}  // namespace

extern "C" {

uint32_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor) { return MathUnsignedDivide(dividend, divisor).quot; }

uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor) {
  const UDivResult r = MathUnsignedDivide(dividend, divisor);
  return Pack(r.quot, r.rem);
}

// Signed division through the unsigned divider on magnitudes: quotient rounds toward zero,
// the remainder takes the dividend's sign. INT32_MIN / -1 wraps to INT32_MIN.
int32_t __aeabi_idiv(int32_t dividend, int32_t divisor) {
  const uint32_t n = dividend < 0 ? 0u - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
  const uint32_t d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  const uint32_t q = MathUnsignedDivide(n, d).quot;
  return static_cast<int32_t>((dividend < 0) != (divisor < 0) ? 0u - q : q);
}

uint64_t __aeabi_idivmod(int32_t dividend, int32_t divisor) {
  const uint32_t n = dividend < 0 ? 0u - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
  const uint32_t d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  const UDivResult r = MathUnsignedDivide(n, d);
  const uint32_t q = (dividend < 0) != (divisor < 0) ? 0u - r.quot : r.quot;
  const uint32_t rem = dividend < 0 ? 0u - r.rem : r.rem;
  return Pack(q, rem);
}

}  // extern "C"
