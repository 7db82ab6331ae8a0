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
  uint8_t partition = 0;
  const HexImage* image = nullptr;
  const char* hexPath = nullptr;
};

struct UpdateSettings {
  uint32_t pagePauseMs = 0;
  bool showProgress = true;
  DownloadObserver* observer = nullptr;  // nullptr: the classic page lines
};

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
