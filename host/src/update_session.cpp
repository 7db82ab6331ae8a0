// The one update session: handshake, plan, download, the retries and the
// hand-back. Knows nothing of how a front end asks or prints.
#include "halvex/session.h"

#include <chrono>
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

#ifndef HALVEX_TRIAL_MS
#define HALVEX_TRIAL_MS 2000
#endif

// The first question after the commit: when the new image has had time to start and
// confirm itself (the flasher's page erase, the stage's CRCs at 8 MHz, lumiqo's set-up
// and confirm: about 100 ms). Asking earlier costs nothing but another trial: a
// flasher that keeps the trial leaves the start token again at its hand-back.
constexpr uint32_t kFirstAskMs = 200;
// After a hand-back during the trial, what the stage needs on top of the bound: the
// restart, its CRCs, the watchdog's reset and the revert's start.
constexpr uint32_t kRevertSlackMs = 300;

// One question: handshake, queries, the end block that hands back (nothing written).
uint32_t AskOnce(TComPort* port, AskDepth depth, BoardView* view) {
  uint32_t r = BSL_Init(port);
  if (r != 0) return r;
  r = BSL_AskBoard(port, depth, view);
  if (r == 0 || r == HOST_ERR_NO_QUERY) {
    // In step at the header wait: the end block alone hands back.
    if (!BSL_EndAtHeaderWait(port) && r == 0) r = HOST_ERR_UNKNOWN;
    return r;
  }
  (void)BSL_HandBack(port);
  return r;
}

// The image as sent: its record's length and CRC-32 if the board recorded it.
bool RecordedAsSent(const BoardView& v, const UpdatePlan& plan) {
  if (plan.image == nullptr || plan.partition < 1 || plan.partition > 2) return false;
  const PartitionView& p = v.partitions[plan.partition - 1];
  const uint32_t length = plan.image->pageCount * static_cast<uint32_t>(BSL_PAGE_LEN);
  return p.record && p.length == length && p.crc == bsl_crc32(plan.image->bytes, length);
}

// The verdict from one answer about partition p; NotAsked: ask again after the bound.
// Confirmed rests on the watchdog: the confirm call stops it only once the confirm
// entry has been written and read back, so a stopped watchdog after a start on trial
// is a confirmed image.
StartVerdict Judge(const BoardView& v, uint8_t p, bool boundPassed) {
  if (!v.hasReport) return StartVerdict::NoAnswer;
  if (v.boot.partition == p) {
    if (v.TrialRunning()) return boundPassed ? StartVerdict::Reverted : StartVerdict::NotAsked;
    if (v.boot.reason == BSL_BOOT_TRIAL || v.boot.reason == BSL_BOOT_TRIAL_AGAIN) return StartVerdict::Confirmed;
    return StartVerdict::RunsWithoutTrial;
  }
  // The other partition runs: the stage refused the new image, or its trial ended (the report
  // says so, or, once the old image's confirm has named it again, the stage starts it as named).
  switch (v.boot.reason) {
    case BSL_BOOT_NAMED_HEADER:
    case BSL_BOOT_NAMED_CRC:
    case BSL_BOOT_NOTHING:
    case BSL_BOOT_UNSIGNED:
    case BSL_BOOT_UNKNOWN_KEY:
    case BSL_BOOT_BAD_SIGNATURE:
    case BSL_BOOT_BELOW_FLOOR:
      return StartVerdict::NotStarted;
    default:
      return StartVerdict::Reverted;
  }
}

// After the commit (or a commit whose reply was lost, `known` holding the answer then):
// wait, ask, and ask once more after the trial bound when the image was still on trial.
void AwaitStart(TComPort* port, const UpdatePlan& plan, UpdateFrontEnd& frontEnd, UpdateOutcome* o, bool known) {
  const auto t0 = std::chrono::steady_clock::now();
  frontEnd.AwaitingStart(plan.partition, kFirstAskMs + SessionTrialBoundMs() + kRevertSlackMs);
  BoardView v = o->board;
  uint32_t r = 0;
  if (!known) {
    port->link->SleepMs(kFirstAskMs);
    r = AskOnce(port, AskDepth::Short, &v);
  }
  StartVerdict verdict = r == HOST_ERR_NO_QUERY ? StartVerdict::NoQuery
                         : r != 0               ? StartVerdict::NoAnswer
                                                : Judge(v, plan.partition, false);
  if (verdict == StartVerdict::NotAsked) {
    // Still on trial: the hand-back kept it (or, with a flasher that cannot, ended it).
    port->link->SleepMs(SessionTrialBoundMs() + kRevertSlackMs);
    r = AskOnce(port, AskDepth::Short, &v);
    verdict = r != 0 ? StartVerdict::NoAnswer : Judge(v, plan.partition, true);
  }
  o->verdict = verdict;
  o->board = v;
  o->boardKnown = v.answered;
  o->waitedMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

uint32_t SessionTrialBoundMs() { return HALVEX_TRIAL_MS; }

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
  if (plan.infoOnly) {
    result = BSL_AskBoard(&port, AskDepth::Full, &o.board);
    o.boardKnown = result == 0 && o.board.answered;
    o.verdict = result == HOST_ERR_NO_QUERY ? StartVerdict::NoQuery : StartVerdict::NotAsked;
    if (result == 0 || result == HOST_ERR_NO_QUERY) {
      const bool back = BSL_EndAtHeaderWait(&port);
      o.handedBack = true;
      o.handBack = back ? THandBack::Restarted : THandBack::OldFlasher;
      o.result = back ? 0 : HOST_ERR_UNKNOWN;
      o.step = SessionStep::Done;
      o.state = back ? BoardState::AppRunning : BoardState::FlasherWaiting;
      Snapshot(port, &o);
      return o;
    }
    return finish(result, SessionStep::Download);
  }

  // With the wait after the commit: is there a flasher that answers the query, and keeps a
  // trial across its hand-back? A flasher before the query answers 0xFE and stays at its
  // header wait; asking it after the commit would end the new image's trial with its restart,
  // so it is not asked then.
  bool canAsk = false;
  if (settings.waitForStart) {
    QueryReply q;
    for (;;) {
      result = BSL_Query(&port, 0, 0, &q);
      // The application's burst (it restarted since the handshake): a new handshake, as for a select.
      if (result != HOST_ERR_UNKNOWN || port.lastReply != BSL_ERR_BLOCK_TYPE || o.restarts >= kSessionRestartRetries ||
          !ReplyWasBurst(&port))
        break;
      ++o.restarts;
      frontEnd.HandshakeStarting(true);
      result = BSL_Init(&port);
      if (result != 0) return finish(result, SessionStep::Handshake);
      frontEnd.HandshakeDone(true);
    }
    if (result == HOST_ERR_PORT_LOST) return finish(result, SessionStep::Handshake);
    canAsk = result == 0 && (q.capabilities & BSL_CAN_KEEP_TRIAL) != 0;
    if (result == 0 && plan.image != nullptr) {
      // What the board will start: an image its start-up stage would refuse is not sent at all.
      result = BSL_AskPolicy(&port, &o.board);
      if (result == HOST_ERR_PORT_LOST) return finish(result, SessionStep::Handshake);
      const uint8_t refusal = result == 0 ? PolicyRefuses(o.board, *plan.image, &o.refusal) : 0;
      if (refusal != 0) {
        o.refusedBeforeSend = true;
        o.partition = plan.partition;
        o.pageCount = plan.image->pageCount;
        const bool back = BSL_EndAtHeaderWait(&port);
        o.handedBack = true;
        o.handBack = back ? THandBack::Restarted : THandBack::OldFlasher;
        o.result = refusal;
        o.step = SessionStep::Plan;
        o.state = back ? BoardState::AppRunning : BoardState::FlasherWaiting;
        Snapshot(port, &o);
        return o;
      }
    }
    // Any other answer (the application's burst, a reply cut short): no wait after the commit,
    // and a quiet line first, so that the flasher has dropped what it was in.
    if (result != 0 && result != HOST_ERR_NO_QUERY) BSL_WaitQuiet(&port, BSL_HOST_QUIET_MS);
    result = 0;
  }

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
    o.checkedCommit = port.checkedHeader;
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
  if (settings.waitForStart && canAsk && result != 0 && port.endBlockSent && port.phase != BslPhase::Restarting &&
      !port.link->Failed() && result != HOST_ERR_INTERRUPTED) {
    // The end block went out but its reply was lost (a power cut, the cable, a time-out):
    // the board may have recorded the image. Ask it rather than guess.
    frontEnd.CommitReplyLost();
    BSL_WaitQuiet(&port, BSL_HOST_QUIET_MS);
    BoardView v;
    const uint32_t r = AskOnce(&port, AskDepth::Full, &v);
    if (r == 0 && RecordedAsSent(v, plan)) {
      o.commitRecovered = true;
      o.board = v;
      o.partition = plan.partition;
      o.pageCount = plan.image->pageCount;
      // The answer is the first question's: the image may still be on trial.
      AwaitStart(&port, plan, frontEnd, &o, true);
      return finish(0, SessionStep::Done);
    }
    if (r == 0) {
      o.board = v;
      o.boardKnown = v.answered;
      o.verdict = StartVerdict::NotRecorded;
      o.result = result;
      o.step = SessionStep::Download;
      o.state = BoardState::AppRunning;
      Snapshot(port, &o);
      return o;
    }
  }
  if (result == 0 && settings.waitForStart) {
    o.partition = plan.partition;
    frontEnd.Committed(o);
    if (canAsk) {
      AwaitStart(&port, plan, frontEnd, &o, false);
    } else {
      o.verdict = StartVerdict::NoQuery;
    }
  }
  return finish(result, result == 0 ? SessionStep::Done : SessionStep::Download);
}
