// Ostrel's waits, in one place (plain defines: the emulator tests read them
// too).
//
// After a pending reply (0xBB, 0xCC) from a flasher that marked the block's
// last byte as pollable (BSL_POLL_MARKER in its first transfer), the gateway
// polls every OSTREL_POLL_INTERVAL_US until the answer is not 0xFF, at most
// BSL_PROGRAM_BOUND_MS / BSL_ERASE_BOUND_MS (bsl_protocol.h), then answers
// BSL_ERR_TIMEOUT. A flasher without the marker gets the fixed waits below
// and a single fetch; they are sized from the target's flash timing:
//  - after 0xBB the target checks the second frame, copies half a page and
//    programs one 256-byte page: 16 blocks x 102 us typ / ~150 us max, i.e.
//    1.6 ms typ, 2.4 ms worst, plus well under 0.1 ms of checks and copy;
//    about 2 x worst case -> 5 ms;
//  - after 0xCC the target erases a whole 16 KB partition page by page:
//    64 page erases x ~7 ms typ / ~7.6 ms max = 450..490 ms, plus ~1 ms of
//    emptiness tests; about 2 x worst case -> 1000 ms.
// Source of the figures: the XMC1300 data sheet's flash parameters (page
// erase time, block write time) as recalled by two independent sources; not
// yet confirmed on silicon, hence the margin. Both waits are timed on SysTick,
// so neither code generation nor flash wait states change them.
#ifndef OSTREL_TIMING_H
#define OSTREL_TIMING_H

#define OSTREL_PROGRAM_WAIT_MS 5u
#define OSTREL_ERASE_WAIT_MS 1000u

// Gap between the two transfers of a byte: the target takes the first word
// and must place its reply before the second word starts. Its longest path
// (the header checks and the select decision after byte 15) takes under 7 us
// at 32 MHz (bench-firmware-timing); 20 us costs 4% of a 521 us UART character.
//
// The link's shift clock and that gap for a fast line: at 115200 Bd a
// character takes 87 us, and a byte relayed at the protocol's 400 kHz (two
// 20 us transfers, the gap, the loop: 69 us) leaves 18 us of it, 2.4 ms a
// frame, while the flasher's work on a page of a used partition (erase and
// program) takes 8.7 ms, done while the next frame comes in: the frame's reply
// would wait for the rest. A gateway built for 57600 Bd or more clocks the
// link at 2 MHz and leaves 10 us between a byte's transfers: 27 us a byte,
// 8 ms of a frame. Neither end's firmware depends on the clock; the slave
// takes each word as it comes.
#define OSTREL_FAST_SPI_CLOCK_HZ 2000000u
#define OSTREL_FAST_REPLY_GAP_US 10u
#if defined(OSTREL_BAUD) && OSTREL_BAUD >= 57600
#define OSTREL_SPI_CLOCK_HZ OSTREL_FAST_SPI_CLOCK_HZ
#define OSTREL_REPLY_GAP_US OSTREL_FAST_REPLY_GAP_US
#else
#define OSTREL_SPI_CLOCK_HZ BSL_SPI_CLOCK_HZ
#define OSTREL_REPLY_GAP_US 20u
#endif

// Start-to-start period of the polls after a pending reply (kept within
// 100-200 us; the timer loop adds well under a microsecond of jitter). The
// answer is forwarded at most one period (plus one transfer) after the target
// placed it: on average about 4 ms over the 65 slow replies of a 16 KB
// update, and the 20 us transfers leave the bus idle 84% of the time.
#define OSTREL_POLL_INTERVAL_US 125u

// Start-to-start period of the polls of a flasher that places the ready
// marker: for its final replies (placed at once after a data block) and for
// the marker after a data block's final reply; short, as the PC's line does
// not pause for them.
#define OSTREL_READY_POLL_US 40u

#endif
