// halvex: with no arguments the classic question-and-answer dialogue, with
// arguments the same download driven by options.
#include "frontend.h"

#include <cstdio>

#include "halvex/errors.h"

void ExplainReply(const TComPort& port, uint32_t result, const char* step) {
  if (result != HOST_ERR_UNKNOWN && result != HOST_ERR_BSL_INIT) return;
  std::fflush(stdout);
  if (port.lastReply == HALVEX_NO_REPLY) {
    std::fprintf(stderr,
                 "\n%s: no reply from the board within %.1f s; check the cable, the port, the baud rate and "
                 "that the gateway was reset before this run\n",
                 step, port.readTimeoutMs / 1000.0);
  } else if (result == HOST_ERR_BSL_INIT) {
    // The gateway echoes the start byte only as the first byte after its own
    // reset; a second run without a reset lands here.
    std::fprintf(stderr,
                 "\n%s: the board answered 0x%02X instead of ']'; reset the gateway board before each update "
                 "and check the baud rate\n",
                 step, static_cast<unsigned>(port.lastReply));
  } else {
    std::fprintf(stderr, "\n%s: the board answered 0x%02X, which is not a valid reply here\n", step,
                 static_cast<unsigned>(port.lastReply));
  }
}

void WarnIfProtection(uint32_t result) {
  if (result != 248) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nwarning: the target answered 0xF8 (Protection error); the run ends as a completed download, "
               "but the image may not have been written - check the target\n");
}

int main(int argc, char** argv) {
  if (argc <= 1) return RunDialogue();
  return RunOptions(argc, argv);
}
