// Small test programs for the emulated XMC1300 (not product firmware).
#pragma once
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define RESULTS ((volatile uint32_t*)0x20003000)  // the tests read results here
#define NOINIT ((volatile uint32_t*)0x20003F00)   // survives a system reset

#define SCU_PASSWD REG(0x40010024)
#define SCU_CLKCR REG(0x40010300)
#define SCU_CGATCLR0 REG(0x40010310)
#define P0_BASE 0x40040000u
#define P1_BASE 0x40040100u
// Four pins share one IOCR word, a byte each, so pin 6 is found in the word at p + 0x14.
#define PORT_IOCR(p, n) REG((p) + 0x10 + 4 * ((n) / 4))
#define U0C0 0x48000000u
#define U0C1 0x48000200u
#define KSCFG 0x0C
#define FDR 0x10
#define BRG 0x14
#define DX0CR 0x1C
#define DX1CR 0x20
#define DX2CR 0x24
#define SCTR 0x34
#define TCSR 0x38
#define PCR 0x3C
#define CCR 0x40
#define PSR 0x48
#define PSCR 0x4C
#define RBUF 0x54
#define TBUF0 0x80
#define CH(c, off) REG((c) + (off))

void tp_exit(int code);
void tp_set_hardfault(void (*handler)(void));
// mode is the pin's whole IOCR byte with its low three bits clear: 0xB0 for pin 1 is written as
// 0xB000. The read-modify-write keeps the modes of the other three pins in that word.
static inline void pin_mode(uint32_t port, unsigned pin, uint32_t mode) {
  volatile uint32_t* r = &PORT_IOCR(port, pin);
  unsigned sh = 8 * (pin % 4);
  *r = (*r & ~(0xF8u << sh)) | (mode << sh);
}
int main(void);
