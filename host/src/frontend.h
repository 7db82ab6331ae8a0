// The two front ends of the console program and what they share.
#ifndef HALVEX_FRONTEND_H
#define HALVEX_FRONTEND_H

#include <cstdint>

#include "halvex/link.h"

int RunDialogue();
int RunOptions(int argc, char** argv);

// One line on stderr that says why a reply-based step failed (silent line or
// wrong byte); the stdout texts stay exactly the classic ones.
void ExplainReply(const TComPort& port, uint32_t result, const char* step);

// A Protection error reply ends the run like a completed download, as it
// always has; the user is told on stderr that the image may be missing.
void WarnIfProtection(uint32_t result);

#endif  // HALVEX_FRONTEND_H
