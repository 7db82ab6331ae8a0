// SPI slave on USIC0_CH0 like the target: answers every received byte with
// byte + 1, loaded into TBUF as soon as the byte is read. TP_TDSSM selects
// the transmit single-shot mode.
#include "tp.h"

#ifndef TP_TDSSM
#define TP_TDSSM 0
#endif

int main(void) {
  CH(U0C0, KSCFG) = 3;
  CH(U0C0, SCTR) = 1 | 2 | (1u << 8) | (7u << 16) | (7u << 24);
  CH(U0C0, TCSR) = (1u << 10) | ((uint32_t)TP_TDSSM << 8);
  CH(U0C0, DX0CR) = 2;             // MOSI from P1.0
  CH(U0C0, DX1CR) = 1;             // clock from P0.8
  CH(U0C0, DX2CR) = 1 | (1u << 8); // select from P0.9, active low
  CH(U0C0, CCR) = 1;
  pin_mode(P1_BASE, 1, 0xB0);      // MISO out, ALT6
  unsigned n = 0;
  for (;;) {
    while (!(CH(U0C0, PSR) & 0xC000)) {
    }
    CH(U0C0, PSCR) = 0xC000;
    uint8_t b = (uint8_t)CH(U0C0, RBUF);
    CH(U0C0, TBUF0) = (uint8_t)(b + 1);
    RESULTS[++n] = b;
    RESULTS[0] = n;
  }
}
