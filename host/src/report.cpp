// Every text that both front ends print, built here once. stdout keeps the
// classic lines; reasons, states and next steps go to stderr, each after
// stdout was flushed so the two streams interleave as they happened.
#include "report.h"

#include <cstdio>

#include "bsl_protocol.h"
#include "halvex/errors.h"

namespace {

void BeginStderr() { std::fflush(stdout); }

}  // namespace

void ExplainReply(const TComPort& port, uint32_t result, const char* step) {
  BeginStderr();
  if (result == HOST_ERR_PORT_LOST) {
    std::fprintf(stderr, "\n%s: the serial port went away (hang-up, removed adapter or I/O error)\n", step);
    return;
  }
  if (result == BSL_ERR_TIMEOUT) {
    std::fprintf(stderr,
                 "\n%s: the gateway got no final reply from the target within its bound (0xEA): the target did "
                 "not finish erasing, programming or recording in time\n",
                 step);
    return;
  }
  if (result == BSL_ERR_VERIFY && port.phase == BslPhase::Restarting) {
    std::fprintf(stderr,
                 "\n%s: the target read its status page back wrong after the commit (0xF9): nothing was "
                 "recorded\n",
                 step);
    return;
  }
  if (result != HOST_ERR_UNKNOWN && result != HOST_ERR_BSL_INIT) return;
  if (port.lastReply == HALVEX_NO_REPLY) {
    std::fprintf(stderr, "\n%s: no reply from the board within %.1f s; check the cable, the port and the baud rate\n",
                 step, port.lastBoundMs / 1000.0);
  } else if (result == HOST_ERR_BSL_INIT) {
    std::fprintf(stderr, "\n%s: the board answered 0x%02X, never ']'; check the baud rate\n", step,
                 static_cast<unsigned>(port.lastReply));
  } else {
    std::fprintf(stderr, "\n%s: the board answered 0x%02X, which is not a valid reply here\n", step,
                 static_cast<unsigned>(port.lastReply));
  }
}

void SayResult(uint32_t result, ProtectionEnds ends) {
  const bool completed = result == 0 || (result == BSL_ERR_PROTECTION && ends == ProtectionEnds::AsCompleted);
  if (result == BSL_ERR_PROTECTION) {
    BeginStderr();
    if (ends == ProtectionEnds::AsCompleted) {
      std::fprintf(stderr,
                   "\nwarning: the target answered 0xF8 (Protection error); the run ends as a completed download, "
                   "but the image may not have been written - check the target\n");
    } else {
      std::fprintf(stderr, "\nthe target answered 0xF8 (Protection error): the image was not written\n");
    }
  }
  if (completed) {
    std::printf("\nProgram terminated\n");
  } else {
    std::printf("\nERROR: Hexfile download failed. Reason: %s -quitting\n", GetErrorText(result));
  }
}

void SayFileRefused(const char* why) {
  BeginStderr();
  std::fprintf(stderr, "\nhexfile refused: %s\n", why);
}

void SayPortFailed(const char* why) {
  BeginStderr();
  std::fprintf(stderr, "\n%s\n", why);
  std::printf("\nERROR: COM Port initialization failed - quitting\n");
}

void SayHandshakeFailed() { std::printf("\nERROR: ASC BSL initialization failed - quitting\n"); }

void SayState(BoardState state, const char* next) {
  BeginStderr();
  const char* text = "";
  switch (state) {
    case BoardState::Untouched:
      text = "application running (nothing was written to the target)";
      break;
    case BoardState::AppRunning:
      text = "application running (the target restarts into the image it ran before; nothing was recorded)";
      break;
    case BoardState::FlasherWaiting:
      text = "target waiting in its flasher (it cannot be handed back)";
      next = "power-cycle the target (it then starts its application), then run halvex again";
      break;
    case BoardState::GatewayNeedsReset:
      text = "gateway needs a reset (the board gave no usable answer)";
      next = "reset the gateway board (and power-cycle the target), then run halvex again";
      break;
    case BoardState::PortLost:
      text = "unknown: the serial port went away";
      next = "reconnect the adapter, power-cycle both boards, then run halvex again";
      break;
  }
  std::fprintf(stderr, "state: %s\nnext: %s\n", text, next);
}

void SayHandingBack() {
  BeginStderr();
  std::fprintf(stderr, "\nhanding the target back to its application... ");
  std::fflush(stderr);
}

void SayHandedBack(THandBack outcome) {
  switch (outcome) {
    case THandBack::Restarted:
      std::fprintf(stderr, "done\n");
      return;
    case THandBack::OldFlasher:
      std::fprintf(stderr, "not possible (an older flasher)\n");
      return;
    case THandBack::LinkDown:
      std::fprintf(stderr, "the port went away\n");
      return;
  }
}

void SayInterrupted(const TComPort& port, uint32_t pageCount, uint8_t partition) {
  BeginStderr();
  if (!port.selected) {
    std::fprintf(stderr,
                 "\ninterrupted: no page was written (partition %u may have been erased); nothing was recorded, "
                 "so the target keeps starting the image it ran before\n",
                 static_cast<unsigned>(partition));
    return;
  }
  char of[32] = "";
  if (pageCount != 0) std::snprintf(of, sizeof(of), " of %u", static_cast<unsigned>(pageCount));
  std::fprintf(stderr,
               "\ninterrupted: partition %u was erased and %u%s pages were acknowledged; it was not recorded, so "
               "the target keeps starting the image it ran before\n",
               static_cast<unsigned>(partition), static_cast<unsigned>(port.pagesAcked), of);
}
