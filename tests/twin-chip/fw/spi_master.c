// SPI master on USIC0_CH0 like the gateway: every byte as a transfer pair,
// the second frame's answer kept in RESULTS[1..]. Between bytes it idles on
// a UART character of channel 1 (a pure poll the core can fast-forward).
#include "tp.h"

static const uint8_t bytes[] = {0x10, 0x20, 0x30, 0x5D, 0xEE};

static uint8_t transfer(uint8_t b) {
  while (CH(U0C0, TCSR) & 0x80) {  // TDV: buffer still full
  }
  CH(U0C0, TBUF0) = b;
  while (!(CH(U0C0, PSR) & 0xC000)) {
  }
  CH(U0C0, PSCR) = 0xC000;
  return (uint8_t)CH(U0C0, RBUF);
}

int main(void) {
  CH(U0C0, KSCFG) = 3;
  CH(U0C0, FDR) = (2u << 14) | 256;          // fractional: f_FD = 8 MHz
  CH(U0C0, BRG) = (9u << 16) | (1u << 10);   // PDIV 9: 400 kHz shift clock
  CH(U0C0, SCTR) = 1 | 2 | (1u << 8) | (7u << 16) | (7u << 24);  // MSB first, PDL, TRM, 8/8
  CH(U0C0, TCSR) = (1u << 10) | (1u << 8);  // TDEN 1, TDSSM 1
  CH(U0C0, PCR) = 1 | 2 | 4 | 8 | (1u << 16);  // MSLSEN, SELCTR, SELINV, FEM, SELO0
  CH(U0C0, DX0CR) = 3;                         // MISO from P1.1
  CH(U0C0, CCR) = 1;                           // SSC
  pin_mode(P1_BASE, 0, 0xB8);
  pin_mode(P0_BASE, 9, 0xB0);
  pin_mode(P0_BASE, 8, 0xB0);
  // channel 1: UART 19200 at 32 MHz, used only as a timer
  CH(U0C1, KSCFG) = 3;
  CH(U0C1, FDR) = (2u << 14) | 629;
  CH(U0C1, BRG) = (15u << 10) | (39u << 16);
  CH(U0C1, SCTR) = 2 | (1u << 8) | (7u << 16) | (7u << 24);
  CH(U0C1, TCSR) = (1u << 10) | (1u << 8);
  CH(U0C1, CCR) = 2;
  RESULTS[0] = 0;
  for (unsigned i = 0; i < sizeof bytes; ++i) {
    uint8_t first = transfer(bytes[i]);
    uint8_t second = transfer(bytes[i]);
    RESULTS[1 + 2 * i] = first;
    RESULTS[2 + 2 * i] = second;
    RESULTS[0] = i + 1;
    CH(U0C1, TBUF0) = 0x55;  // idle about 520 us
    while (!(CH(U0C1, PSR) & 1)) {  // TXIDLE
    }
  }
  return 0;
}
