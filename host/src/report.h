// The texts both front ends print: why a step failed, the protection
// warning, the final result line, where the boards are and the one next step
// that fits what was observed, what an interrupted run wrote. Knows nothing of
// either front end.
#ifndef HALVEX_REPORT_H
#define HALVEX_REPORT_H

#include <cstdint>
#include <string>

#include "halvex/bsl.h"
#include "halvex/com.h"
#include "halvex/hex.h"
#include "halvex/link.h"
#include "halvex/session.h"

// The port of a run as the advice names it.
struct RunPlace {
  std::string name;    // as typed
  std::string device;  // what was opened
  int32_t baudRate = 0;
};

// The device `name` opens, for the first line of a run; notes a file of the
// same name in the working directory that a COM name does not open.
RunPlace PlaceOf(const char* name, int32_t baudRate);
// "port: <device> (typed <name>) at <baud> Bd" on stderr.
void SayPlace(const RunPlace& place);

// One line on stderr that says why a reply-based step failed (silent line,
// lost port, wrong byte, the target's own reason); the stdout texts stay
// exactly the classic ones.
void ExplainReply(const UpdateOutcome& o, const RunPlace& place, const char* step);

// A Protection error reply (0xF8) ends the dialogue like a completed
// download, as it always has (the image may be missing); option mode counts
// it as a failure.
enum class ProtectionEnds { AsCompleted, AsFailure };

// The final result on stdout: "Program terminated" for a completed download,
// otherwise the classic failure line with the result's text; for 0xF8 first
// the warning that fits `ends`, on stderr.
void SayResult(uint32_t result, ProtectionEnds ends);
// The summary of an update, the same in both front ends; `checked`: the flasher
// checked and recorded it (0x50), else only "written".
std::string UpdateSummary(uint8_t partition, uint32_t pageCount, double seconds, bool checked);

// "hexfile refused: <why>" on stderr.
void SayFileRefused(const char* why);

// The port could not be used: `why` on stderr, the classic line on stdout.
void SayPortFailed(const char* why);
// The classic line of a failed handshake, on stdout.
void SayHandshakeFailed();

// "state: ..." and "next: ..." on stderr; `next` is the cause's own step,
// used when the state itself does not ask for another one first.
void SayState(BoardState state, const char* next);
// The same for a session's end: the state and step that follow from what
// the session observed (a silent line, garbage, 0xFE, another program on the
// line, a hand-back that got no answer); `next` for the rest.
void SaySessionEnd(const UpdateOutcome& o, const RunPlace& place, const char* next);
// After a port that could not be used: the step for that kind of fault.
void SayPortEnd(TPortFault fault, const RunPlace& place);
// After a refused file, before anything was sent: the step for that kind.
// `partition` is the one asked for (0: the one the image is linked for).
void SayFileEnd(HexFault kind, uint8_t partition, bool dialogue);
// The step after a refused file, without the state line.
std::string FileNext(HexFault kind, uint8_t partition, bool dialogue);

// What an interrupted run wrote, on stderr.
void SayInterrupted(const UpdateOutcome& o, uint32_t pageCount, uint8_t partition);

// The hooks both front ends share: the hand-back's line, a second Ctrl-C
// during it, and Ctrl-C itself.
class ConsoleFrontEnd : public UpdateFrontEnd {
 public:
  void HandingBack() override;
  void HandedBack(THandBack outcome) override;
  // Arms Ctrl-C for `port` and remembers its hand-back bound.
  void Arm(TComPort* port);

 private:
  uint32_t handBackBoundMs_ = 0;
};

#endif  // HALVEX_REPORT_H
