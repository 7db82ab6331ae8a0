// The one update session: handshake, plan, download, the retries and the
// hand-back. Knows nothing of how a front end asks or prints.
#include "halvex/session.h"

#include <memory>
#include <utility>

#include "bsl_protocol.h"
#include "halvex/errors.h"
#include "halvex/hex.h"

namespace {

void Snapshot(const TComPort& port, UpdateOutcome* o) {
  o->phase = port.phase;
  o->lastReply = port.lastReply;
  o->lastBoundMs = port.lastBoundMs;
  o->selected = port.selected;
  o->pagesAcked = port.pagesAcked;
  o->linkFailed = port.link != nullptr && port.link->Failed();
}

// Releases the session's port on every way out (an OS port is closed by
// its owner's destructor; a caller's own link is left to the caller).
struct PortGuard {
  TComPort& port;
  ~PortGuard() {
    port.link = nullptr;
    port.owned.reset();
  }
};

}  // namespace

bool ReplyWasBurst(TComPort* port) {
  int more = 0;
  uint8_t b;
  for (int n = 0; n < 256 && port->link->ReadByte(&b, 100); ++n)
    if (b == BSL_ERR_BLOCK_TYPE) ++more;
  return more > 0;
}

BoardState EndSession(TComPort* port, uint32_t result, UpdateFrontEnd& frontEnd, UpdateOutcome* outcome) {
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
  frontEnd.HandingBack();
  const THandBack handBack = BSL_HandBack(port);
  frontEnd.HandedBack(handBack);
  if (outcome != nullptr) {
    outcome->handedBack = true;
    outcome->handBack = handBack;
  }
  switch (handBack) {
    case THandBack::Restarted:
      return BoardState::AppRunning;
    case THandBack::OldFlasher:
      return BoardState::FlasherWaiting;
    case THandBack::LinkDown:
      return BoardState::PortLost;
  }
  return BoardState::FlasherWaiting;
}

UpdateOutcome RunUpdateSession(TComPort port, const UpdateSettings& settings, UpdateFrontEnd& frontEnd) {
  PortGuard guard{port};
  UpdateOutcome o;
  auto finish = [&](uint32_t result, SessionStep step) {
    o.result = result;
    o.step = step;
    Snapshot(port, &o);
    if (result == 0) {
      o.state = BoardState::AppRunning;
      return o;
    }
    frontEnd.Failed(o);
    o.state = EndSession(&port, result, frontEnd, &o);
    Snapshot(port, &o);
    return o;
  };

  frontEnd.HandshakeStarting(false);
  uint32_t result = BSL_Init(&port);
  if (result != 0) return finish(result, SessionStep::Handshake);
  frontEnd.HandshakeDone(false);

  UpdatePlan plan;
  result = frontEnd.Plan(&plan);
  if (result != 0) return finish(result, SessionStep::Plan);

  for (;;) {
    o.partition = plan.partition;
    o.pageCount = plan.image != nullptr ? plan.image->pageCount : 0;
    TDownloadOptions options{};
    options.showProgress = settings.showProgress ? 1 : 0;
    options.partition = plan.partition;
    options.interfaceNo = 1;
    options.hexPath = plan.hexPath;
    options.pagePauseMs = settings.pagePauseMs;
    options.observer = settings.observer;
    options.image = plan.image;
    result = BSL_DownloadHexFile(&port, options);
    if (result == BSL_ERR_BLOCK_TYPE && !port.selected && o.restarts < kSessionRestartRetries &&
        ReplyWasBurst(&port)) {
      ++o.restarts;
      frontEnd.HandshakeStarting(true);
      result = BSL_Init(&port);
      if (result != 0) return finish(result, SessionStep::Handshake);
      frontEnd.HandshakeDone(true);
      continue;
    }
    if (result != BSL_ERR_PARTITION && result != BSL_ERR_FALLBACK) break;
    o.firstRefusal = result;
    const uint32_t chosen = frontEnd.PartitionInUse(&plan, result);
    if (chosen != 0) return finish(chosen, SessionStep::Plan);
  }
  return finish(result, result == 0 ? SessionStep::Done : SessionStep::Download);
}
