// Ctrl-C for both front ends: the first stops the session at its next safe
// point; a second one ends the program at once, except while the target is
// being handed back, where it waits for that to finish within its bound.
#ifndef HALVEX_INTERRUPT_H
#define HALVEX_INTERRUPT_H

#include <atomic>
#include <cstdint>

// Set by Ctrl-C (SIGINT; Ctrl-C and Ctrl-Break on Windows) while CatchInterrupt is on.
std::atomic<bool>& InterruptFlag();
void CatchInterrupt();

// Between these two a second Ctrl-C lets the hand-back finish: the program
// ends at the latest `boundMs` (rounded up to whole seconds) after it.
void HandBackBegins(uint32_t boundMs);
void HandBackEnds();

#endif  // HALVEX_INTERRUPT_H
