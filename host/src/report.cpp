// Every text that both front ends print, built here once. stdout keeps the
// classic lines; reasons, states and next steps go to stderr, each after
// stdout was flushed so the two streams interleave as they happened.
#include "report.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "bsl_protocol.h"
#include "halvex/errors.h"
#include "interrupt.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#ifndef HALVEX_FLASHER_IDLE_S
// A build may define this itself. It must stay an int constant, because the texts below print it
// with %d. In this file it only fills wording: the default 600 reads as "after 600 s".
#define HALVEX_FLASHER_IDLE_S 600
#endif

namespace {

// Call this before a message's first write to stderr. stdout may still hold buffered text, and
// without the flush a reason could appear ahead of the result line that was printed before it.
void BeginStderr() { std::fflush(stdout); }

// What the flasher does when halvex leaves it waiting.
#define FLASHER_WAITS                                                                               \
  "the flasher waits for a new session (the next halvex run works at once, no reset or power cycle); " \
  "left alone, it restarts into the recorded application after %d s"

// Inserted into the advice through %s. It names the same two rates GatewayRate accepts, so the two
// must change together.
const char* kRates = "19200, or 115200 for a gateway provisioned with gateway-provision-115200.hex";

// The rates a gateway build runs at (OSTREL_BAUD's default and ostrel-115200).
bool GatewayRate(int32_t baud) { return baud == 19200 || baud == 115200; }

void SayLines(const char* state, const char* next) { std::fprintf(stderr, "state: %s\nnext: %s\n", state, next); }

// Puts ", " between entries and none at the ends: {"a", "b"} gives "a, b", and an empty list gives
// an empty string. Callers that need a name test for the empty list themselves.
std::string Joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

}  // namespace

RunPlace PlaceOf(const char* name, int32_t baudRate) {
  RunPlace place;
  place.name = name;
  place.baudRate = baudRate;
  // When COM_DeviceName reports no translation, the typed name becomes the device. SayPlace relies
  // on that equality to decide whether to show "(typed ...)".
  if (!COM_DeviceName(name, &place.device)) place.device = name;
  return place;
}

void SayPlace(const RunPlace& place) {
  BeginStderr();
  if (place.device == place.name) {
    std::fprintf(stderr, "port: %s at %d Bd\n", place.device.c_str(), static_cast<int>(place.baudRate));
  } else {
    std::fprintf(stderr, "port: %s (typed %s) at %d Bd\n", place.device.c_str(), place.name.c_str(),
                 static_cast<int>(place.baudRate));
  }
#ifndef _WIN32
  // "com1" with a ./com1 beside it: the name means the COM port, not the file.
  struct stat st {};
  // A name with a slash already says which file is meant, so the note is limited to bare names
  // that were translated to another device. stat looks in the working directory, which is what the
  // "./" in the text refers to.
  if (place.name.find('/') == std::string::npos && place.device != place.name && stat(place.name.c_str(), &st) == 0)
    std::fprintf(stderr, "note: ./%s here is not what %s opens; give ./%s to use it\n", place.name.c_str(),
                 place.name.c_str(), place.name.c_str());
#endif
}

// The byte count is whole pages times BSL_PAGE_LEN, so it is what was programmed, not the size of
// the data in the hex file.
std::string UpdateSummary(uint8_t partition, uint32_t pageCount, double seconds, bool checked) {
  char text[240];
  // Both formats consume the same four arguments in the same order. A conversion added to one has
  // to be added to the other.
  std::snprintf(text, sizeof(text),
                checked ? "partition %u updated: %u pages, %u bytes, %.1f s; the target restarts into it"
                        : "partition %u written: %u pages, %u bytes, %.1f s; this flasher does not confirm recording "
                          "it (it predates checked commits); the target restarts",
                static_cast<unsigned>(partition), static_cast<unsigned>(pageCount),
                static_cast<unsigned>(pageCount * BSL_PAGE_LEN), seconds);
  return text;
}

// Prints at most one reason. Results with a definite cause are tested first, and only then does
// lastReply decide, since it explains just the unknown and handshake failures. Other results
// return silently here; their text comes from GetErrorText in SayResult.
void ExplainReply(const UpdateOutcome& port, const RunPlace& place, const char* step) {
  const uint32_t result = port.result;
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
  // The phase matters: the same verify error before the restart phase has nothing to do with the
  // status page, so it falls through to the return below and gets no line.
  if (result == BSL_ERR_VERIFY && port.phase == BslPhase::Restarting) {
    std::fprintf(stderr,
                 "\n%s: the target read its status page back wrong after the commit (0xF9): nothing was "
                 "recorded\n",
                 step);
    return;
  }
  if (result != HOST_ERR_UNKNOWN && result != HOST_ERR_BSL_INIT) return;
  if (port.lastReply == HALVEX_NO_REPLY) {
    // The bound is in milliseconds and the division is done in floating point, so 1500 prints as
    // "1.5 s".
    std::fprintf(stderr, "\n%s: no reply from the board within %.1f s on %s\n", step, port.lastBoundMs / 1000.0,
                 place.device.c_str());
  } else if (result == HOST_ERR_BSL_INIT) {
    std::fprintf(stderr, "\n%s: the board answered 0x%02X on %s, never ']'\n", step,
                 static_cast<unsigned>(port.lastReply), place.device.c_str());
  } else {
    std::fprintf(stderr, "\n%s: the board answered 0x%02X, which is not a valid reply here\n", step,
                 static_cast<unsigned>(port.lastReply));
  }
}

void SayResult(uint32_t result, ProtectionEnds ends) {
  // 0xF8 is the one nonzero result that can count as completed. With AsCompleted it gives the
  // warning on stderr and then "Program terminated" on stdout; with AsFailure it gives the "not
  // written" line and then the classic failure line.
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

// The reason goes out first and the classic line second. The latter stays in stdout's buffer until
// the next BeginStderr or the program's end.
void SayPortFailed(const char* why) {
  BeginStderr();
  std::fprintf(stderr, "\n%s\n", why);
  std::printf("\nERROR: COM Port initialization failed - quitting\n");
}

void SayHandshakeFailed() { std::printf("\nERROR: ASC BSL initialization failed - quitting\n"); }

// The caller's `next` survives for Untouched and AppRunning. The other three states replace it,
// because the boards or the port need attention before the caller's own step can help.
void SayState(BoardState state, const char* next) {
  BeginStderr();
  char flasherNext[200];
  // FLASHER_WAITS is a macro so that it joins the literal in front of it at compile time. Its %d
  // comes last, so the idle time must be the last argument wherever it is used.
  std::snprintf(flasherNext, sizeof(flasherNext), "run halvex again: " FLASHER_WAITS, HALVEX_FLASHER_IDLE_S);
  const char* text = "";
  switch (state) {
    case BoardState::Untouched:
      text = "application running (nothing was written to the target)";
      break;
    case BoardState::AppRunning:
      text = "application running (the target restarts into the image it ran before; nothing was recorded)";
      break;
    case BoardState::FlasherWaiting:
      text = "target waiting in its flasher (the hand-back got no answer)";
      // `next` now points into the local buffer, which is why that buffer is declared outside the
      // switch: it has to live until the final fprintf.
      next = flasherNext;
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

// Leaves the line open for SayHandedBack to finish with the outcome. The explicit flush makes the
// unfinished line visible while the hand-back is still running.
void SayHandingBack() {
  BeginStderr();
  std::fprintf(stderr, "\nhanding the target back to its application... ");
  std::fflush(stderr);
}

// Completes the line SayHandingBack began, so the two go in pairs with no other output between
// them. It needs no BeginStderr, as stdout was flushed when the line was opened.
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

void SayInterrupted(const UpdateOutcome& port, uint32_t pageCount, uint8_t partition) {
  BeginStderr();
  // Without a confirmed select the erase may or may not have happened, so the text says "may have
  // been erased" and gives no page count.
  if (!port.selected) {
    std::fprintf(stderr,
                 "\ninterrupted: no page was written (partition %u may have been erased); nothing was recorded, "
                 "so the target keeps starting the image it ran before\n",
                 static_cast<unsigned>(partition));
    return;
  }
  char of[32] = "";
  // A page count of 0 means the total is not known and is left out. With 12 pages acknowledged, a
  // total of 64 gives "12 of 64 pages" and a total of 0 gives "12 pages".
  if (pageCount != 0) std::snprintf(of, sizeof(of), " of %u", static_cast<unsigned>(pageCount));
  std::fprintf(stderr,
               "\ninterrupted: partition %u was erased and %u%s pages were acknowledged; it was not recorded, so "
               "the target keeps starting the image it ran before\n",
               static_cast<unsigned>(partition), static_cast<unsigned>(port.pagesAcked), of);
}

void SaySessionEnd(const UpdateOutcome& o, const RunPlace& place, const char* next) {
  // The detailed diagnosis applies only when the session ended in the handshake without ']' and
  // neither an interrupt nor a dead link explains it. Otherwise o.state already says where the
  // boards are, and SayState prints it.
  const bool handshake = o.step == SessionStep::Handshake && o.phase == BslPhase::Unknown &&
                         o.result != HOST_ERR_INTERRUPTED && o.result != HOST_ERR_PORT_LOST && !o.linkFailed;
  if (!handshake) {
    SayState(o.state, next);
    return;
  }
  BeginStderr();
  const char* device = place.device.c_str();
  char state[400], step[400];
  const std::vector<std::string> others = COM_OtherUsers(place.device);
  // The branches depend on their order: silence with another user of the port, silence alone, a
  // speed mismatch, 0xFE, and what remains is 0xFF at a gateway rate. Moving the speed test down
  // would let 0xFF at 38400 Bd be taken for a gateway's real answer.
  if (o.lastReply == HALVEX_NO_REPLY && !others.empty()) {
    // Another program reads the same line: it took the echo and the
    // flasher's ']', so the target most likely waits in its flasher.
    std::snprintf(state, sizeof(state),
                  "target probably waiting in its flasher: %s also has %s open and took the board's answers",
                  Joined(others).c_str(), device);
    // The state line lists all the other users, while the step names the first. others[0] is valid
    // because this branch requires a list that is not empty.
    std::snprintf(step, sizeof(step), "close %s, then run halvex again; " FLASHER_WAITS, others[0].c_str(),
                  HALVEX_FLASHER_IDLE_S);
  } else if (o.lastReply == HALVEX_NO_REPLY) {
    // A gateway at a higher rate than the PC sends pulses too short to be
    // read as bytes, so a wrong rate can look silent too.
    std::snprintf(state, sizeof(state), "unknown: nothing answered on %s, not even the gateway's echo of ']'",
                  device);
    std::snprintf(step, sizeof(step),
                  "check that %s is the gateway's adapter (halvex --list-ports), that the gateway is powered and "
                  "its cable is in, and the rate (%s; this run used %d), then run halvex again",
                  device, kRates, static_cast<int>(place.baudRate));
  } else if (!GatewayRate(place.baudRate) || (o.lastReply != BSL_ERR_MODE && o.lastReply != BSL_ERR_BLOCK_TYPE)) {
    // Bytes that are neither the echo nor one of the gateway's own answers,
    // or any answer at a rate no gateway runs at: the two ends of the line
    // run at different speeds (a 0xFF sent at 19200 Bd reads as 0xFE at
    // 38400). What the gateway read was not ']', so nothing started on the
    // target.
    std::snprintf(state, sizeof(state),
                  "application running (the gateway answered 0x%02X at another line speed than %d Bd: nothing it "
                  "could read reached the target)",
                  static_cast<unsigned>(o.lastReply), static_cast<int>(place.baudRate));
    // Offers the other gateway rate, and 19200 for a rate no gateway uses: a run at 19200 is told
    // 115200, and runs at 115200 or 38400 are told 19200.
    std::snprintf(step, sizeof(step), "run halvex again with the gateway's baud rate, --baud %d (%s); no reset is needed",
                  place.baudRate == 19200 ? 115200 : 19200, kRates);
  } else if (o.lastReply == BSL_ERR_MODE) {  // the gateway's answer to a first byte that is not ']'
    std::snprintf(state, sizeof(state),
                  "gateway needs a reset (it answered 0x%02X: it took another byte as its first and relays "
                  "since)",
                  static_cast<unsigned>(o.lastReply));
    std::snprintf(step, sizeof(step), "reset the gateway board, then run halvex again");
  } else {
    // 0xFF: the application's answer to a relayed byte (a relaying gateway,
    // no flasher ']'), or, as often, the gateway's one-byte answer at the
    // other gateway rate: 0xFE sent at 115200 Bd is one short pulse that a
    // 19200 Bd port reads as 0xFF. The rate costs nothing to try and needs
    // no reset, so it comes first.
    const int other = place.baudRate == 19200 ? 115200 : 19200;
    // The rates swap roles in this text: `other` is the speed the gateway would be sending at, and
    // place.baudRate is the speed this run read at.
    std::snprintf(state, sizeof(state),
                  "application running (the answer 0x%02X is what a gateway at %d Bd sends back at %d Bd, or a "
                  "relaying gateway whose target started no flasher)",
                  static_cast<unsigned>(o.lastReply), other, static_cast<int>(place.baudRate));
    std::snprintf(step, sizeof(step),
                  "run halvex again with --baud %d (no reset is needed); if the answer is 0x%02X again, reset the "
                  "gateway board and power-cycle the target, then run halvex again",
                  other, static_cast<unsigned>(o.lastReply));
  }
  SayLines(state, step);
}

// Covers failures before a byte was sent, so the state is the same for all of them and the fault
// only picks the step. `step` starts without a value, so a new TPortFault needs a case that fills
// it.
void SayPortEnd(TPortFault fault, const RunPlace& place) {
  BeginStderr();
  const char* device = place.device.c_str();
  const char* state = "application running (nothing was sent)";
  char step[400];
  switch (fault) {
    case TPortFault::Busy: {
      const std::vector<std::string> others = COM_OtherUsers(place.device);
      // The string made by Joined lives until the whole call ends, so its c_str() is valid while
      // snprintf copies it. An empty list falls back to a general wording.
      std::snprintf(step, sizeof(step), "close the other program that uses %s (%s), then run halvex again", device,
                    others.empty() ? "another halvex or a terminal" : Joined(others).c_str());
      break;
    }
    case TPortFault::NoAccess:
      std::snprintf(step, sizeof(step),
                    "get access to %s (on Linux: sudo adduser $USER dialout, then log in again), then run halvex "
                    "again",
                    device);
      break;
    // Both faults get the baud rate advice, with the two rates from kRates.
    case TPortFault::Baud:
    case TPortFault::Settings:
      std::snprintf(step, sizeof(step), "give the gateway's baud rate: --baud %s", kRates);
      break;
    case TPortFault::BadName:
    case TPortFault::Missing:
    case TPortFault::NotSerial:
    case TPortFault::None:
      std::snprintf(step, sizeof(step),
                    "name the gateway's serial port (%s is not one): halvex --list-ports shows them", device);
      break;
  }
  SayLines(state, step);
}

// Returns the step alone, so a caller can print it without a state line; SayFileEnd adds one.
// `dialogue` adapts the wording: the dialogue gets the hint about XMC1300/, and the advice about
// --partition is left to option mode.
std::string FileNext(HexFault kind, uint8_t partition, bool dialogue) {
  char step[300];
  const char* where = dialogue ? " (under XMC1300/ or as a path)" : "";
  switch (kind) {
    case HexFault::Unreadable:
      std::snprintf(step, sizeof(step), "check the file's name and path%s, then run halvex again", where);
      break;
    case HexFault::NotIntelHex:
      std::snprintf(step, sizeof(step),
                    "give the Intel HEX file (.hex) the build makes, not a .bin or .elf "
                    "(arm-none-eabi-objcopy -O ihex turns an .elf into one)");
      break;
    case HexFault::Damaged:
      std::snprintf(step, sizeof(step), "the file is damaged or cut short: build or copy it again");
      break;
    case HexFault::WrongPartition:
      // Partition 0 means none was asked for, so the general text is used. Asking for 2 in option
      // mode gives "linked for partition 2" plus the hint to leave out --partition.
      if (partition == 1 || partition == 2) {
        std::snprintf(step, sizeof(step), "give an image linked for partition %u%s",
                      static_cast<unsigned>(partition),
                      dialogue ? "" : ", or leave out --partition to write the one the image is linked for");
      } else {
        std::snprintf(step, sizeof(step), "give an image linked for partition 1 or 2");
      }
      break;
    case HexFault::DoesNotFit:
      std::snprintf(step, sizeof(step),
                    "link the image for one partition (16 KB from its start) and remove the stray records the "
                    "refusal names");
      break;
    case HexFault::NoApplication:
      std::snprintf(step, sizeof(step), "give an application image: it begins with its stack pointer and reset address");
      break;
  }
  return step;
}

void SayFileEnd(HexFault kind, uint8_t partition, bool dialogue) {
  BeginStderr();
  // The temporary string from FileNext lives to the end of this statement, which covers the
  // printing in SayLines.
  SayLines("application running (nothing was written to the target)", FileNext(kind, partition, dialogue).c_str());
}

// Call this before the session starts. The port keeps a pointer to the interrupt flag, which stays
// valid because the flag has static storage. The bound is worked out now because HandingBack
// receives no port to compute it from.
void ConsoleFrontEnd::Arm(TComPort* port) {
  CatchInterrupt();
  port->cancel = &InterruptFlag();
  handBackBoundMs_ = BSL_HandBackBoundMs(*port);
}

// Without an earlier Arm the bound passed on is 0. HandBackBegins comes before the message, so it
// is already in effect when the user reads the line.
void ConsoleFrontEnd::HandingBack() {
  HandBackBegins(handBackBoundMs_);
  SayHandingBack();
}

// Mirrors HandingBack in reverse: the open line is finished first, then HandBackEnds closes what
// HandBackBegins started. It must run for each outcome, LinkDown included.
void ConsoleFrontEnd::HandedBack(THandBack outcome) {
  SayHandedBack(outcome);
  HandBackEnds();
}
