// Ctrl-C, the end of a session that did not update, the application's burst.
#include "session.h"

#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (interrupted.exchange(true)) return FALSE;  // the second one: the default, which ends the program
  return TRUE;
}
#else
void OnSigint(int) { interrupted.store(true); }
#endif

}  // namespace

std::atomic<bool>& InterruptFlag() { return interrupted; }

void CatchInterrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  sigaction(SIGINT, &sa, nullptr);
#endif
}

bool ReplyWasBurst(TComPort* port) {
  int more = 0;
  uint8_t b;
  for (int n = 0; n < 256 && port->link->ReadByte(&b, 100); ++n)
    if (b == BSL_ERR_BLOCK_TYPE) ++more;
  return more > 0;
}

BoardState EndSession(TComPort* port, uint32_t result) {
  if (port->link == nullptr) return BoardState::Untouched;
  if (result == HOST_ERR_PORT_LOST || port->link->Failed()) return BoardState::PortLost;
  switch (port->phase) {
    case BslPhase::Unknown:
      // The handshake never got ']': whatever the gateway relayed, it answers nothing useful.
      return result == HOST_ERR_INTERRUPTED ? BoardState::Untouched : BoardState::GatewayNeedsReset;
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
  SayHandingBack();
  const THandBack outcome = BSL_HandBack(port);
  SayHandedBack(outcome);
  switch (outcome) {
    case THandBack::Restarted:
      return BoardState::AppRunning;
    case THandBack::OldFlasher:
      return BoardState::FlasherWaiting;
    case THandBack::LinkDown:
      return BoardState::PortLost;
  }
  return BoardState::FlasherWaiting;
}
