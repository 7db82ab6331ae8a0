// Sarnet's block receiver on the SPI slave channel left by the application,
// with its polled timebase (SysTick, no interrupt) and the session rules:
// polls dropped and ']' taken at a block start, block timeout, idle restart.
#ifndef SARNET_SPI_H
#define SARNET_SPI_H

#include <stdint.h>

#include <xmc_spi.h>

extern unsigned char HeaderBlock[16];
extern unsigned char DataRx[272];
extern unsigned char DataFlash[256];

// Set when a ']' at a block start began a new session; the control loop
// forgets its select and program header and clears it.
extern unsigned char NewSession;

// Set once a poll of BSL_READY_POLL_BYTE was heard: the gateway holds the PC's
// bytes until the ready marker, so a data block's flash work may follow its
// final reply. ReadyOwed: the marker is placed at the next block start.
extern unsigned char ReadyPolls;
extern unsigned char ReadyOwed;
// Set once a pending reply was polled for (a gateway with fixed waits fetches
// once, after a wait sized for a whole partition's erase or one page).
extern unsigned char GatewayPolls;

// Results of the block readers.
inline constexpr int kBlockLost = -1;  // words stopped within the block, or ']' began a new session: no reply placed
inline constexpr int kBlockRejected = 0;  // the error reply has been sent
inline constexpr int kBlockOk = 1;        // correct; the caller owes the block's reply
inline constexpr int kBlockEnd = 2;       // a correct end block; the caller owes its reply

extern "C" {
// Waits (bounded only by the idle restart) for the next received word; returns its low 8 bits.
unsigned char RecieveByte(const XMC_USIC_CH_t* channel);
// Places TxData for the master's next transfer (waits, bounded, for the previous one to leave).
void SendByte(const XMC_USIC_CH_t* channel, uint16_t TxData);
// A header block (or an end block where a header is expected): one of the kBlock results.
int WaitForHeader(void);
// A block of the data phase: kBlockOk = a checked page is in DataFlash,
// kBlockEnd = a correct end block, kBlockRejected (DataRx[0] tells why), kBlockLost.
// held (or nullptr): the second stage's flash work for a page block, done
// between its frames for a gateway that waits for the ready marker: the first
// frame is answered pending and then 0x55, held() runs while the gateway
// holds the second frame, and the ready marker lets it come. Handed in by the
// second stage, so the first calls nothing of it that was not checked.
int WaitForDataBlock(void (*held)(void));
}

// Starts the 1 ms timebase and empties the receive buffer (the hand-off leaves
// the start byte's second transfer there).
void LinkStart(void);
// The next word within the block timeout (kBlockLost otherwise).
int TakeWord(void);
// Set by the first stage when the trial's watchdog ran as it took over.
extern unsigned char TrialRan;
// Ends the session without an update: the start token left again when the stage started
// this image on trial (the trial goes on after the restart), BSL_HANDED_BACK, the restart.
[[noreturn]] void HandBack(void);
// Reply r for a byte already taken: it leaves in the transfer that follows.
// kBlockLost if that transfer does not come within the block timeout.
int SendReply(unsigned char r);
// A final reply (after 0xBB/0xCC): the polls that piled up are dropped, r is
// placed and the one word that fetches it is consumed.
void SendFinal(unsigned char r);
// Places r (after emptying the receive buffer) and restarts the chip once the
// master has taken it, writing nothing.
[[noreturn]] void ReplyAndRestart(unsigned char r);
// ReplyAndRestart in two steps: the reply placed and taken, then the restart.
void ReplyTaken(unsigned char r);
[[noreturn]] void RestartChip(void);
// True when the 256 bytes at flash address adr equal buf.
bool SameAsFlash(uint32_t adr, const unsigned char* buf);

#endif
