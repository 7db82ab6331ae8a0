// One update session, the same for the dialogue, option mode and the system
// tests: handshake, the front end's plan, the download, the retries, and the
// hand-back of a session that did not update. The session owns the port: it
// is closed when the session returns, on every path.
#ifndef HALVEX_SESSION_H
#define HALVEX_SESSION_H

#include <cstdint>

#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/link.h"
#include "halvex/query.h"

struct HexImage;

// Where the boards are after a run that did not update.
enum class BoardState {
  Untouched,          // nothing reached the target: its application runs on
  AppRunning,         // handed back (or the commit failed): the target restarts into its recorded image
  FlasherWaiting,     // the hand-back got no answer: the flasher waits for a new session
  GatewayNeedsReset,  // no answer: the gateway (or the link) must be reset
  PortLost,           // the port went away
};

// The retry policy, stated once. A select answered by the application's burst
// of 0xFF (it restarted after an update, or its flasher gave up waiting) is
// answered by a new handshake and the same select, at most this many times.
inline constexpr int kSessionRestartRetries = 2;

// What goes to the target: an image already read and checked for
// `partition`, or (image nullptr) a file the download driver reads.
struct UpdatePlan {
  // Only ask the board (halvex --info): the query, then the hand-back; nothing written.
  bool infoOnly = false;
  uint8_t partition = 0;
  const HexImage* image = nullptr;
  const char* hexPath = nullptr;
};

struct UpdateSettings {
  uint32_t pagePauseMs = 0;
  bool showProgress = true;
  DownloadObserver* observer = nullptr;  // nullptr: the classic page lines
  // After the commit: wait until the new image has started and confirmed itself, and
  // ask the board (the verdict); a commit whose reply was lost is asked about too.
  bool waitForStart = false;
};

// What the board says after the commit (or after --info).
enum class StartVerdict {
  NotAsked,
  Confirmed,         // the new image runs and has confirmed itself
  RunsWithoutTrial,  // the new image runs; it does not confirm itself, so it has no trial
  Reverted,          // it did not confirm within the trial bound: the other partition runs
  NotStarted,        // the start-up stage did not start it (board.boot.reason says why)
  NotRecorded,       // a lost commit reply: the board did not record it (the old image runs)
  NoQuery,           // the flasher predates the query: nothing more can be known
  NoAnswer,          // the board did not answer the question
};

// The trial bound of the start-up stage, and what halvex adds to it before it asks again.
uint32_t SessionTrialBoundMs();

// Where a session ended.
enum class SessionStep { Handshake, Plan, Download, Done };

struct UpdateOutcome {
  uint32_t result = 0;  // 0: written, recorded, the target restarts into it
  SessionStep step = SessionStep::Handshake;
  BoardState state = BoardState::Untouched;
  uint8_t partition = 0;     // of the last plan
  uint32_t pageCount = 0;    // of the last plan's image (0 when the driver read the file)
  uint32_t firstRefusal = 0;  // the reply that made the front end choose again (0xE8), if any
  int restarts = 0;           // new handshakes after the application's burst
  bool handedBack = false;    // a hand-back was tried
  THandBack handBack = THandBack::Restarted;
  // The port's view when the session ended (the port itself is closed).
  BslPhase phase = BslPhase::Unknown;
  int lastReply = HALVEX_NO_REPLY;
  uint32_t lastBoundMs = 0;
  bool selected = false;
  uint32_t pagesAcked = 0;
  bool linkFailed = false;
  bool checkedCommit = false;  // the flasher checks what it records (0x50 to the program header)
  // Asked after the commit (waitForStart) or for --info.
  StartVerdict verdict = StartVerdict::NotAsked;
  bool boardKnown = false;
  BoardView board;
  uint32_t waitedMs = 0;        // the added time of the wait, by the link's clock
  bool commitRecovered = false;  // the end block's reply was lost, but the board recorded the image
  // The board's key page or floor refuses the image: `result` is the flasher's refusal it would
  // meet, `refusal` the reason; ended at the header wait before the select, nothing erased.
  bool refusedBeforeSend = false;
  std::string refusal;
};

// How the front ends differ: what they ask and what they print. Every hook
// but Plan has a silent default.
class UpdateFrontEnd {
 public:
  virtual ~UpdateFrontEnd() = default;
  // `again`: after the application's burst.
  virtual void HandshakeStarting(bool /*again*/) {}
  virtual void HandshakeDone(bool /*again*/) {}
  // After the handshake: fills `plan` and returns 0, or the result the
  // session ends with (nothing more is sent but the hand-back).
  virtual uint32_t Plan(UpdatePlan* plan) = 0;
  // The chosen partition is refused as the one the target runs (0xE8) or as
  // the last trusted one while the other is on trial (0xE7), `refusal`: a new
  // plan on the same session (0), or the result to end with.
  virtual uint32_t PartitionInUse(UpdatePlan* /*plan*/, uint32_t refusal) { return refusal; }
  // Once, on a failure, before any hand-back: the place to say why.
  virtual void Failed(const UpdateOutcome& /*sofar*/) {}
  virtual void HandingBack() {}
  virtual void HandedBack(THandBack /*outcome*/) {}
  // The commit was acknowledged and the wait follows (only with waitForStart).
  virtual void Committed(const UpdateOutcome& /*sofar*/) {}
  // After the commit, before the wait (bound: the longest it may take).
  virtual void AwaitingStart(uint8_t /*partition*/, uint32_t /*boundMs*/) {}
  // The end block's reply was lost: the board is asked what it recorded.
  virtual void CommitReplyLost() {}
};

// Runs one session on `port` (opened by COM_Init, or with its own link) and
// closes it before it returns.
UpdateOutcome RunUpdateSession(TComPort port, const UpdateSettings& settings, UpdateFrontEnd& frontEnd);

// The application's answer to a relayed select is a burst of 0xFF; one 0xFF
// is a flasher's refusal. Reads the rest of the burst; true when more came.
bool ReplyWasBurst(TComPort* port);

// Where the boards are after a session that ended with `result` without an
// update, handing the target back first when it sits in its flasher.
BoardState EndSession(TComPort* port, uint32_t result, UpdateFrontEnd& frontEnd, UpdateOutcome* outcome);

#endif  // HALVEX_SESSION_H
