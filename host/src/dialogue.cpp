// The classic dialogue: banner, five questions, handshake, download, and the
// retry when the chosen partition is the one running on the target. A bad
// answer is asked again (a few times, while more input follows); the texts
// are the classic ones, the reasons and next steps go to stderr.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bsl_protocol.h"
#include "console.h"
#include "frontend.h"
#include "halvex/bsl.h"
#include "halvex/com.h"
#include "halvex/errors.h"
#include "halvex/hex.h"
#include "halvex/session.h"
#include "report.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// How often one question is asked in all: a typo gets a second and a third
// chance, a script that answers wrongly still ends.
constexpr int kAnswerTries = 3;
// Longest port path or file name taken; longer than any path the system opens.
constexpr size_t kNameMax = 4096;

void PrintBanner() {
  char line[69];
  std::memset(line, '=', 68);
  line[68] = '\0';
  std::printf("%s\n", line);
  std::printf("=%66s=\n", "");
  std::printf("= Halvex%59s=\n", "");
  std::printf("=%66s=\n", "");
  std::printf("%s\n", line);
  std::printf("\n");
}

void PrintPartitionChoices() {
  std::printf("\nPlease Enter Flash Address to be programmed (Enter number)\n");
  std::printf("1 = 0x%08X-0x%08X\n2 = 0x%08X-0x%08X\n", static_cast<unsigned>(BSL_PARTITION1_START),
              static_cast<unsigned>(BSL_PARTITION1_START + BSL_PARTITION_SIZE),
              static_cast<unsigned>(BSL_PARTITION2_START),
              static_cast<unsigned>(BSL_PARTITION2_START + BSL_PARTITION_SIZE));
}

bool ValidPartition(int32_t partition) {
  const uint32_t p = static_cast<uint32_t>(partition);
  return p == 1 || p == 2;
}

// After a bad answer: true (with the reason on stderr) when the question is
// asked again; false when the tries are used up or no more input follows.
bool AskAgain(int* tries, const char* why) {
  ++*tries;
  if (*tries >= kAnswerTries || !MoreInputFollows()) return false;
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s; asking again (try %d of %d)\n", why, *tries + 1, kAnswerTries);
  return true;
}

// A failure before the handshake: the classic line, where the boards are, the key wait.
int Quit(const char* text, const char* next) {
  std::printf("%s", text);
  SayState(BoardState::Untouched, next);
  WaitForKey();
  return 1;
}

bool Exists(const std::string& path) {
#ifdef _WIN32
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
#endif
}

// The file named in the dialogue: under XMC1300/ first (the classic place),
// then as given (relative or absolute). Neither: the classic place, so the
// refusal names it.
std::string FindHexFile(const std::string& name) {
  const std::string classic = "XMC1300/" + name;
  if (Exists(classic) || !Exists(name)) return classic;
  return name;
}

// The questions after the handshake, and the 0xE8 retry, for the session.
class DialogueFrontEnd final : public ConsoleFrontEnd {
 public:
  explicit DialogueFrontEnd(const RunPlace& place, uint8_t partition) : place_(place), partition_(partition) {}

  void HandshakeStarting(bool again) override {
    std::printf(again ? "\nThe target restarted its application; setup communication again... "
                      : "\nSetup communication with XMC1x00 board... ");
    std::fflush(stdout);
  }
  void HandshakeDone(bool) override { std::printf("done\n"); }

  uint32_t Plan(UpdatePlan* plan) override {
    std::printf("\nDo you want to download a HEX file?\n");
    std::printf("1 = YES \n2 = NO\n");
    int32_t download = 0;
    ReadInt(&download);
    if (download != 1) {
      // The flasher waits since the handshake; it is handed back.
      std::printf("\nERROR: no code downloaded - quitting\n");
      ended_ = End::NoDownload;
      return HOST_ERR_UNKNOWN;
    }
    return AskForFile(plan);
  }

  uint32_t PartitionInUse(UpdatePlan* plan, uint32_t refusal) override {
    std::printf(
        "\nError message: the selected flash partition is currently used, please choose another partition. ");
    for (int tries = 0;;) {
      PrintPartitionChoices();
      int32_t partition = partition_;
      const bool number = ReadInt(&partition);
      // A word that is not a number keeps the previous choice (as scanf did).
      if (!(InputEnded() && !number) && ValidPartition(partition)) {
        partition_ = static_cast<uint8_t>(partition);
        break;
      }
      if (!AskAgain(&tries, "only 1 and 2 are partitions")) {
        std::printf("\nERROR: Unknown device - quitting\n");
        ended_ = End::UnknownPartition;
        return refusal;
      }
    }
    // An image is linked for one partition, so after a switch the file chosen
    // first is usually refused: then the file question comes again.
    if (image_ != nullptr && image_->baseAddress == HEX_PartitionStart(partition_)) {
      plan->partition = partition_;
      plan->image = image_.get();
      return 0;
    }
    return AskForFile(plan);
  }

  void Failed(const UpdateOutcome& o) override {
    if (o.result == HOST_ERR_INTERRUPTED) {
      SayInterrupted(o, image_ != nullptr ? image_->pageCount : 0, partition_);
      return;
    }
    if (ended_ != End::None) return;  // said where it ended
    if (o.step == SessionStep::Handshake) {
      ExplainReply(o, place_, "start handshake");
      SayHandshakeFailed();
      return;
    }
    if (o.result == BSL_ERR_PROTECTION) {
      SayResult(o.result, ProtectionEnds::AsCompleted);
      return;
    }
    ExplainReply(o, place_, "download");
    SayResult(o.result, ProtectionEnds::AsCompleted);
  }

  // The step after the session, from how it ended.
  std::string Next(const UpdateOutcome& o) const {
    if (o.result == HOST_ERR_INTERRUPTED) return "run halvex again when ready";
    switch (ended_) {
      case End::NoDownload:
        return "run halvex again to update";
      case End::UnknownPartition:
        return "run halvex again and choose the partition the target does not run";
      case End::FileRefused:
        return FileNext(fault_, partition_, true);
      case End::None:
        break;
    }
    if (o.step == SessionStep::Handshake) return "run halvex again";
    return "run halvex again; if it fails the same way, power-cycle the target first";
  }

  uint8_t partition() const { return partition_; }
  uint32_t pageCount() const { return image_ != nullptr ? image_->pageCount : 0; }

 private:
  enum class End { None, NoDownload, UnknownPartition, FileRefused };

  // The file question until a file fits the chosen partition (bounded).
  uint32_t AskForFile(UpdatePlan* plan) {
    for (int tries = 0;;) {
      std::printf("\nEnter the hexfile name of the user code to be downloaded: ");
      char name[kNameMax + 1] = "";
      const WordStatus status = ReadWord(name, sizeof(name));
      auto image = std::make_unique<HexImage>();
      HexProblem problem;
      if (status == WordStatus::TooLong) {
        std::snprintf(problem.text, sizeof(problem.text), "the file name is too long: at most %u characters fit",
                      static_cast<unsigned>(kNameMax));
      } else if (status == WordStatus::Ok) {
        const std::string path = FindHexFile(name);
        // Checked as soon as it is named: a refused file never selects (and erases) a partition.
        if (HEX_LoadImage(path.c_str(), partition_, image.get(), &problem)) {
          image_ = std::move(image);
          plan->partition = partition_;
          plan->image = image_.get();
          return 0;
        }
      } else {
        std::snprintf(problem.text, sizeof(problem.text), "no file name given (the input ended)");
      }
      SayFileRefused(problem.text);
      if (status != WordStatus::Ok || !AskAgain(&tries, "that file cannot be used")) {
        fault_ = problem.kind;
        SayResult(HOST_ERR_HEXFILE, ProtectionEnds::AsCompleted);
        ended_ = End::FileRefused;
        return HOST_ERR_HEXFILE;
      }
    }
  }

  const RunPlace& place_;
  uint8_t partition_;
  std::unique_ptr<HexImage> image_;
  End ended_ = End::None;
  HexFault fault_ = HexFault::Unreadable;
};

}  // namespace

int RunDialogue() {
  int32_t partition = 0;
  int32_t interfaceNo = 0;
  int32_t baudRate = 0;

  PrintBanner();
  for (int tries = 0;;) {
    PrintPartitionChoices();
    ReadInt(&partition);
    if (ValidPartition(partition)) break;
    if (!AskAgain(&tries, "only 1 and 2 are partitions"))
      return Quit("\nERROR: Unknown device - quitting\n", "run halvex again and answer 1 or 2");
  }

  for (int tries = 0;;) {
    std::printf("\nPlease Enter the INTERFACE to use (1 = ASC): ");
    ReadInt(&interfaceNo);
    if (interfaceNo == 1) break;
    if (!AskAgain(&tries, "1 (ASC) is the only interface"))
      return Quit("\nERROR: Unknown interface - quitting\n", "run halvex again and answer 1 (ASC)");
  }

  TComPort port;
  RunPlace place;
  for (int tries = 0;;) {
    std::printf("\nPlease Enter the COM Port to use (e.g:  COM40): ");
    char comPortName[kNameMax + 1] = "";
    const WordStatus portStatus = ReadWord(comPortName, sizeof(comPortName));

    std::printf("\nPlease Enter the BAUDRATE to use (e.g: 19200): ");
    ReadInt(&baudRate);

    char why[kNameMax + 256] = "";
    TPortFault fault = TPortFault::BadName;
    uint32_t result = HOST_ERR_COM_INIT;
    place = PlaceOf(comPortName, baudRate);
    if (portStatus == WordStatus::TooLong) {
      std::snprintf(why, sizeof(why), "the port name is too long: at most %u characters fit",
                    static_cast<unsigned>(kNameMax));
    } else {
      SayPlace(place);
      result = COM_Init(&port, comPortName, baudRate, why, sizeof(why), &fault);
    }
    if (result == 0) break;
    if (!AskAgain(&tries, why)) {
      SayPortFailed(why);
      SayPortEnd(fault, place);
      WaitForKey();
      return 1;
    }
  }

  DialogueFrontEnd frontEnd(place, static_cast<uint8_t>(partition));
  frontEnd.Arm(&port);
  const auto t0 = std::chrono::steady_clock::now();
  UpdateSettings settings;
  settings.pagePauseMs = 1000;
  settings.showProgress = true;
  const UpdateOutcome o = RunUpdateSession(std::move(port), settings, frontEnd);

  if (o.result == 0) {
    SayResult(0, ProtectionEnds::AsCompleted);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", UpdateSummary(o.partition, frontEnd.pageCount(), seconds, o.checkedCommit).c_str());
    WaitForKey();
    return 0;
  }
  SaySessionEnd(o, place, frontEnd.Next(o).c_str());
  if (o.result == HOST_ERR_INTERRUPTED) return 130;
  WaitForKey();
  // A Protection error reply ends as a completed download, as it always has.
  return o.result == BSL_ERR_PROTECTION ? 0 : 1;
}
