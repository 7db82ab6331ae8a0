// The classic dialogue: banner, five questions, handshake, download, and the
// retry when the chosen partition is the one running on the target.
#include <cstdio>
#include <cstring>
#include <memory>

#include "bsl_protocol.h"
#include "console.h"
#include "frontend.h"
#include "halvex/bsl.h"
#include "halvex/com.h"
#include "halvex/errors.h"
#include "halvex/hex.h"
#include "report.h"
#include "session.h"

namespace {

int Quit(const char* text) {
  std::printf("%s", text);
  WaitForKey();
  return 1;
}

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
  std::printf("1 = 0x10004000-0x10008000\n2 = 0x10008000-0x1000C000\n");
}

bool ValidPartition(int32_t partition) {
  const uint32_t p = static_cast<uint32_t>(partition);
  return p == 1 || p == 2;
}

// An image is linked for one partition, so after a switch to the other one
// the file chosen first is usually refused; the dialogue then asks for the
// file again instead of ending with "Invalid hexfile".
bool FileFitsPartition(const char* path, uint8_t partition) {
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  return HEX_LoadImage(path, partition, image.get(), &problem);
}

int Interrupted(TComPort* port, uint32_t result, uint8_t partition, uint32_t pageCount = 0) {
  SayInterrupted(*port, pageCount, partition);
  SayState(EndSession(port, result), "run halvex again when ready");
  COM_Close(port);
  return 130;
}

WordStatus AskForHexFile(char* hexFileName, size_t nameSize, char* hexFilePath) {
  std::printf("\nEnter the hexfile name of the user code to be downloaded: ");
  const WordStatus status = ReadWord(hexFileName, nameSize);
  std::strcpy(hexFilePath, "XMC1300/");
  std::strcat(hexFilePath, hexFileName);  // 8 + at most 35 characters + terminator fit in 124
  return status;
}

// The handshake found no flasher: the reason, the boards' state, exit 1.
int HandshakeFailed(TComPort* port, uint32_t result) {
  ExplainReply(*port, result, "start handshake");
  SayHandshakeFailed();
  SayState(EndSession(port, result), "run halvex again");
  COM_Close(port);
  WaitForKey();
  return 1;
}

}  // namespace

int RunDialogue() {
  int32_t partition = 0;
  int32_t interfaceNo = 0;
  char comPortName[20] = "";
  int32_t baudRate = 0;
  int32_t download = 0;
  char hexFileName[36] = "";
  char hexFilePath[124] = "";
  TComPort port;

  PrintBanner();
  PrintPartitionChoices();
  ReadInt(&partition);
  if (!ValidPartition(partition)) return Quit("\nERROR: Unknown device - quitting\n");

  std::printf("\nPlease Enter the INTERFACE to use (1 = ASC): ");
  ReadInt(&interfaceNo);
  if (interfaceNo != 1) return Quit("\nERROR: Unknown interface - quitting\n");

  std::printf("\nPlease Enter the COM Port to use (e.g:  COM40): ");
  const WordStatus portStatus = ReadWord(comPortName, sizeof(comPortName));

  std::printf("\nPlease Enter the BAUDRATE to use (e.g: 19200): ");
  ReadInt(&baudRate);

  char why[256] = "";
  uint32_t result;
  if (portStatus == WordStatus::TooLong) {
    std::snprintf(why, sizeof(why), "the port name is too long: at most %u characters fit",
                  static_cast<unsigned>(sizeof(comPortName) - 1));
    result = HOST_ERR_COM_INIT;
  } else {
    result = COM_Init(&port, comPortName, baudRate, why, sizeof(why));
  }
  if (result != 0) {
    SayPortFailed(why);
    WaitForKey();
    return 1;
  }

  CatchInterrupt();
  port.cancel = &InterruptFlag();
  std::printf("\nSetup communication with XMC1x00 board... ");
  std::fflush(stdout);
  result = BSL_Init(&port);
  if (result == HOST_ERR_INTERRUPTED) return Interrupted(&port, result, static_cast<uint8_t>(partition));
  if (result != 0) return HandshakeFailed(&port, result);
  std::printf("done\n");

  std::printf("\nDo you want to download a HEX file?\n");
  std::printf("1 = YES \n2 = NO\n");
  ReadInt(&download);
  if (download != 1) {
    // The flasher waits since the handshake; give the target back first.
    std::printf("\nERROR: no code downloaded - quitting\n");
    SayState(EndSession(&port, HOST_ERR_UNKNOWN), "run halvex again to update");
    COM_Close(&port);
    WaitForKey();
    return 1;
  }

  WordStatus nameStatus = AskForHexFile(hexFileName, sizeof(hexFileName), hexFilePath);

  TDownloadOptions options{};
  options.showProgress = 1;
  options.partition = static_cast<uint8_t>(partition);
  options.interfaceNo = static_cast<uint8_t>(interfaceNo);
  options.hexPath = hexFilePath;
  options.pagePauseMs = 1000;

  int rehandshakes = 0;
  for (;;) {
    auto image = std::make_unique<HexImage>();
    HexProblem problem;
    if (nameStatus == WordStatus::TooLong) {
      // Refused before anything reaches the target, like any other unusable file.
      char tooLong[80];
      std::snprintf(tooLong, sizeof(tooLong), "the file name is too long: at most %u characters fit",
                    static_cast<unsigned>(sizeof(hexFileName) - 1));
      SayFileRefused(tooLong);
      result = HOST_ERR_HEXFILE;
    } else if (!HEX_LoadImage(hexFilePath, options.partition, image.get(), &problem)) {
      // Checked as soon as it is named: a refused file never selects (and erases) a partition.
      SayFileRefused(problem.text);
      result = HOST_ERR_HEXFILE;
    } else {
      options.image = image.get();
      result = BSL_DownloadHexFile(&port, options);
      options.image = nullptr;
    }
    if (result == BSL_ERR_BLOCK_TYPE && !port.selected && rehandshakes < 3 && ReplyWasBurst(&port)) {
      // The application runs again: start its flasher anew and send the same select.
      ++rehandshakes;
      std::printf("\nThe target restarted its application; setup communication again... ");
      std::fflush(stdout);
      result = BSL_Init(&port);
      if (result == HOST_ERR_INTERRUPTED) return Interrupted(&port, result, options.partition);
      if (result == 0) {
        std::printf("done\n");
        continue;
      }
      return HandshakeFailed(&port, result);
    }
    if (result == HOST_ERR_INTERRUPTED) return Interrupted(&port, result, options.partition, image->pageCount);
    if (result != BSL_ERR_PARTITION && result != BSL_ERR_FALLBACK) break;
    std::printf(
        "\nError message: the selected flash partition is currently used, please choose another partition. ");
    PrintPartitionChoices();
    const bool number = ReadInt(&partition);
    // Only 1 and 2 have a select address; anything else ends the run as at the
    // first question. A word that is not a number keeps the previous choice.
    if ((InputEnded() && !number) || !ValidPartition(partition)) {
      std::printf("\nERROR: Unknown device - quitting\n");
      SayState(EndSession(&port, result), "run halvex again and choose the partition the target does not run");
      COM_Close(&port);
      WaitForKey();
      return 1;
    }
    options.partition = static_cast<uint8_t>(partition);
    if (nameStatus == WordStatus::Ok && !FileFitsPartition(hexFilePath, options.partition)) {
      nameStatus = AskForHexFile(hexFileName, sizeof(hexFileName), hexFilePath);
    }
  }

  if (result == 0 || result == BSL_ERR_PROTECTION) {
    COM_Close(&port);
    SayResult(result, ProtectionEnds::AsCompleted);
    WaitForKey();
    return 0;
  }
  ExplainReply(port, result, "download");
  SayResult(result, ProtectionEnds::AsCompleted);
  SayState(EndSession(&port, result), result == HOST_ERR_HEXFILE
                                          ? "put an image linked for the chosen partition under XMC1300/ and run halvex again"
                                          : "run halvex again; if it fails the same way, power-cycle the target first");
  COM_Close(&port);
  WaitForKey();
  return 1;
}
