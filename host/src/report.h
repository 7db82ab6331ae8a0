// The texts both front ends print: why a step failed, the protection
// warning, the final result line, where the boards are and the one next step,
// what an interrupted run wrote. Knows nothing of either front end.
#ifndef HALVEX_REPORT_H
#define HALVEX_REPORT_H

#include <cstdint>

#include "halvex/bsl.h"
#include "halvex/link.h"

// One line on stderr that says why a reply-based step failed (silent line,
// lost port, wrong byte, the target's own reason); the stdout texts stay
// exactly the classic ones.
void ExplainReply(const TComPort& port, uint32_t result, const char* step);

// A Protection error reply (0xF8) ends the dialogue like a completed
// download, as it always has (the image may be missing); option mode counts
// it as a failure.
enum class ProtectionEnds { AsCompleted, AsFailure };

// The final result on stdout: "Program terminated" for a completed download,
// otherwise the classic failure line with the result's text; for 0xF8 first
// the warning that fits `ends`, on stderr.
void SayResult(uint32_t result, ProtectionEnds ends);

// "hexfile refused: <why>" on stderr.
void SayFileRefused(const char* why);

// The port could not be used: `why` on stderr, the classic line on stdout.
void SayPortFailed(const char* why);
// The classic line of a failed handshake, on stdout.
void SayHandshakeFailed();

// Where the boards are after a run that did not update.
enum class BoardState {
  Untouched,          // nothing reached the target: its application runs on
  AppRunning,         // handed back (or the commit failed): the target restarts into its recorded image
  FlasherWaiting,     // an older flasher that cannot be handed back waits for blocks
  GatewayNeedsReset,  // no answer: the gateway (or the link) must be reset
  PortLost,           // the port went away
};

// "state: ..." and "next: ..." on stderr; `next` is the cause's own step,
// used when the state itself does not ask for another one first.
void SayState(BoardState state, const char* next);

// The hand-back's line on stderr: SayHandingBack before it (the rest of the
// line follows when it ends), SayHandedBack with its outcome.
void SayHandingBack();
void SayHandedBack(THandBack outcome);

// What an interrupted run wrote, on stderr.
void SayInterrupted(const TComPort& port, uint32_t pageCount, uint8_t partition);

#endif  // HALVEX_REPORT_H
