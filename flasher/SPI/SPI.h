// Sarnet's block receiver on the SPI slave channel left by the application.
#ifndef SARNET_SPI_H
#define SARNET_SPI_H

#include <stdint.h>

#include <xmc_spi.h>

extern unsigned char HeaderBlock[16];
extern unsigned char DataRx[272];
extern unsigned char DataFlash[256];

extern "C" {
// Waits for the next received word; returns its low 8 bits.
unsigned char RecieveByte(const XMC_USIC_CH_t* channel);
// Places TxData for the master's next transfer.
void SendByte(const XMC_USIC_CH_t* channel, uint16_t TxData);
// 1 = a correct header block is in HeaderBlock, its reply is owed by the
// caller; 0 = rejected, the error reply has been sent.
int WaitForHeader(void);
// 1 = a checked page is in DataFlash, its final reply is owed by the caller;
// 0 = the data phase ends, DataRx[0] tells why.
int WaitForDataBlock(void);
}

// Sends reply r for a byte already taken: it leaves in the next transfer.
void SendReply(unsigned char r);

#endif
