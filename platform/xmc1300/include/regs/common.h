// Register-block conventions shared by every register map of this folder.
#ifndef XMC1300_REGS_COMMON_H
#define XMC1300_REGS_COMMON_H

#include <stddef.h>
#include <stdint.h>

#define __I volatile const
#define __O volatile
#define __IO volatile

// Compile-time check that a register of a block sits at the address the chip documents.
#define XMC_REG_AT(base, type, field, addr) \
  static_assert((base) + offsetof(type, field) == (addr), #type "." #field " address")

#endif
