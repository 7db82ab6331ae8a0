// What both front ends say when a run does not update, and Ctrl-C.
#include "frontend.h"

#include <cstdio>

#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

// Set by the Ctrl-C handler and read elsewhere through InterruptFlag(). It is atomic because the
// handler runs on another thread on Windows and in the middle of other code on POSIX.
std::atomic<bool> interrupted{false};

#ifdef _WIN32
// Windows calls this on a thread of its own. TRUE means handled, so the program keeps running and
// can notice the flag; FALSE passes the event on to the next handler.
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (interrupted.exchange(true)) return FALSE;  // the second one: the default, which ends the program
  return TRUE;
}
#else
// A signal handler may do very little, so this stores the flag and leaves printing and clean-up to
// normal code.
void OnSigint(int) { interrupted.store(true); }
#endif

}  // namespace

std::atomic<bool>& InterruptFlag() { return interrupted; }

void CatchInterrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
  // SA_RESTART is not among the flags, so a blocking system call can return early with EINTR on
  // Ctrl-C instead of being resumed.
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  sigaction(SIGINT, &sa, nullptr);
#endif
}

// Tests run from the most specific cause to the general one, and the first match prints and
// returns. The caller's step name opens the message.
void ExplainReply(const TComPort& port, uint32_t result, const char* step) {
  // stdout is buffered and stderr is not, so progress text is pushed out first to keep the two in
  // order.
  std::fflush(stdout);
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
  // The phase matters: the same code in another phase is no status page error, and it leaves at
  // the next test without a message.
  if (result == BSL_ERR_VERIFY && port.phase == BslPhase::Restarting) {
    std::fprintf(stderr,
                 "\n%s: the target read its status page back wrong after the commit (0xF9): nothing was "
                 "recorded\n",
                 step);
    return;
  }
  // What remains below is a missing or meaningless answer; any other code is left unexplained
  // here.
  if (result != HOST_ERR_UNKNOWN && result != HOST_ERR_BSL_INIT) return;
  // With no reply there is no byte to show, so the wait is printed instead: a bound of 2500 ms
  // reads as 2.5 s.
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

void WarnIfProtection(uint32_t result) {
  if (result != BSL_ERR_PROTECTION) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nwarning: the target answered 0xF8 (Protection error); the run ends as a completed download, "
               "but the image may not have been written - check the target\n");
}

// Consumes what is still arriving, up to 256 bytes, and stops at the first read that fails. Bytes
// other than BSL_ERR_BLOCK_TYPE are dropped without being counted, so call this only when the
// remaining input is not needed.
bool ReplyWasBurst(TComPort* port) {
  int more = 0;
  uint8_t b;
  for (int n = 0; n < 256 && port->link->ReadByte(&b, 100); ++n)
    if (b == BSL_ERR_BLOCK_TYPE) ++more;
  return more > 0;
}

// Turns the phase the session had reached into the board state for SayState. The null test must
// come first because the next line uses the link, and a lost port is settled before the phase,
// since nothing more could be sent.
BoardState EndSession(TComPort* port, uint32_t result) {
  if (port->link == nullptr) return BoardState::Untouched;
  if (result == HOST_ERR_PORT_LOST || port->link->Failed()) return BoardState::PortLost;
  switch (port->phase) {
    case BslPhase::Unknown:
      // The handshake never got ']': whatever the gateway relayed, it answers nothing useful.
      return result == HOST_ERR_INTERRUPTED ? BoardState::Untouched : BoardState::GatewayNeedsReset;
    // Past the commit the flasher is no longer waiting for blocks, so no hand-back is sent.
    case BslPhase::Committed:
    case BslPhase::Restarting:
      return BoardState::AppRunning;
    case BslPhase::HeaderWait:
    case BslPhase::DataPhase:
      break;
  }
  // A reply that never came is most often a block the flasher is still
  // waiting to complete (a byte lost on the line); it drops such a block after
  // its block timeout, so the hand-back is tried then too (it is bounded).
  std::fflush(stdout);
  std::fprintf(stderr, "\nhanding the target back to its application... ");
  std::fflush(stderr);
  switch (BSL_HandBack(port)) {
    case THandBack::Restarted:
      std::fprintf(stderr, "done\n");
      return BoardState::AppRunning;
    case THandBack::OldFlasher:
      std::fprintf(stderr, "not possible (an older flasher)\n");
      return BoardState::FlasherWaiting;
    case THandBack::LinkDown:
      std::fprintf(stderr, "the port went away\n");
      return BoardState::PortLost;
  }
  // Reached when the hand-back result matches none of the cases; it reports the state that asks
  // for a power cycle.
  return BoardState::FlasherWaiting;
}

// The caller's advice is printed for Untouched and AppRunning, so it must not be null there. The
// other three states replace it, because the boards need hands-on action before another run.
void SayState(BoardState state, const char* next) {
  std::fflush(stdout);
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

void SayInterrupted(const TComPort& port, uint32_t pageCount, uint8_t partition) {
  std::fflush(stdout);
  // Without a selected partition there is no page count to report, and whether the erase took
  // place is unknown, hence "may have been".
  if (!port.selected) {
    std::fprintf(stderr,
                 "\ninterrupted: no page was written (partition %u may have been erased); nothing was recorded, "
                 "so the target keeps starting the image it ran before\n",
                 static_cast<unsigned>(partition));
    return;
  }
  // Stays empty when the total is unknown: 3 acknowledged pages read as "3 of 12 pages" with a
  // total of 12, and as "3 pages" with 0.
  char of[32] = "";
  if (pageCount != 0) std::snprintf(of, sizeof(of), " of %u", static_cast<unsigned>(pageCount));
  std::fprintf(stderr,
               "\ninterrupted: partition %u was erased and %u%s pages were acknowledged; it was not recorded, so "
               "the target keeps starting the image it ran before\n",
               static_cast<unsigned>(partition), static_cast<unsigned>(port.pagesAcked), of);
}
