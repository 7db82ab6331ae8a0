// The two front ends of the console program and what they share: Ctrl-C,
// the lines that say why a step failed, what state the boards are in and the
// one next step, and the hand-back of a session that did not update.
#ifndef HALVEX_FRONTEND_H
#define HALVEX_FRONTEND_H

#include <atomic>
#include <cstdint>

#include "halvex/link.h"

int RunDialogue();
int RunOptions(int argc, char** argv);

// Set by Ctrl-C (SIGINT; Ctrl-C and Ctrl-Break on Windows) while CatchInterrupt
// is on; a second Ctrl-C ends the program at once.
std::atomic<bool>& InterruptFlag();
void CatchInterrupt();

// One line on stderr that says why a reply-based step failed (silent line,
// lost port, wrong byte, the target's own reason); the stdout texts stay
// exactly the classic ones.
void ExplainReply(const TComPort& port, uint32_t result, const char* step);

// A Protection error reply ends the dialogue like a completed download, as it
// always has; the user is told on stderr that the image may be missing.
void WarnIfProtection(uint32_t result);

// Where the boards are after a run that did not update.
enum class BoardState {
  Untouched,          // nothing reached the target: its application runs on
  AppRunning,         // handed back (or the commit failed): the target restarts into its recorded image
  FlasherWaiting,     // an older flasher that cannot be handed back waits for blocks
  GatewayNeedsReset,  // no answer: the gateway (or the link) must be reset
  PortLost,           // the port went away
};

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

// "state: ..." and "next: ..." on stderr; `next` is the cause's own step,
// used when the state itself does not ask for another one first.
void SayState(BoardState state, const char* next);

// What an interrupted run wrote, on stderr.
void SayInterrupted(const TComPort& port, uint32_t pageCount, uint8_t partition);

#endif  // HALVEX_FRONTEND_H
