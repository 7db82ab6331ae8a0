// What both front ends do around a download: Ctrl-C, the end of a session
// that did not update, and telling the application's 0xFF burst from a
// flasher's refusal.
#ifndef HALVEX_SESSION_H
#define HALVEX_SESSION_H

#include <atomic>
#include <cstdint>

#include "halvex/link.h"
#include "report.h"

// Set by Ctrl-C (SIGINT; Ctrl-C and Ctrl-Break on Windows) while CatchInterrupt
// is on; a second Ctrl-C ends the program at once.
std::atomic<bool>& InterruptFlag();
void CatchInterrupt();

// Ends a session that did not update: hands the target back when the link
// still works and the target sits in its flasher, never by an end block in a
// data phase. Returns where the boards are then.
BoardState EndSession(TComPort* port, uint32_t result);

// The application runs instead of the flasher (the flasher restarted after its
// idle time, or the target was still restarting when the start byte came)
// when a select is answered by a burst of 0xFF: the application answers every
// relayed byte with it. One 0xFF is a flasher's refusal; more that follow
// within a moment are that burst. Reads them all.
bool ReplyWasBurst(TComPort* port);

#endif  // HALVEX_SESSION_H
