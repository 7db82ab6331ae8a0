// Ctrl-C: a flag for the session, and the second Ctrl-C's two meanings.
#include "interrupt.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> handingBack{false};
std::atomic<uint32_t> handBackBoundS{0};
char waitText[120] = "";
size_t waitLength = 0;

#ifdef _WIN32
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!interrupted.exchange(true)) return TRUE;
  if (!handingBack.load()) return FALSE;  // the default, which ends the program
  // This handler runs on a thread of its own: the hand-back goes on, and the
  // program ends here if it has not ended by itself within the bound.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), waitText, static_cast<DWORD>(waitLength), &written, nullptr);
  Sleep(handBackBoundS.load() * 1000u);
  ExitProcess(130);
  return TRUE;
}
#else
void OnAlarm(int) { _exit(130); }

void OnSigint(int) {
  if (!interrupted.exchange(true)) return;
  if (!handingBack.load()) {
    signal(SIGINT, SIG_DFL);  // the second one ends the program at once
    raise(SIGINT);
    return;
  }
  const ssize_t ignored = write(STDERR_FILENO, waitText, waitLength);
  (void)ignored;
  alarm(handBackBoundS.load());
}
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
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction alarmed {};
  alarmed.sa_handler = OnAlarm;
  sigemptyset(&alarmed.sa_mask);
  sigaction(SIGALRM, &alarmed, nullptr);
#endif
}

void HandBackBegins(uint32_t boundMs) {
  const uint32_t seconds = (boundMs + 999) / 1000;
  std::snprintf(waitText, sizeof(waitText),
                "\nCtrl-C again: waiting at most %u s for the hand-back to finish, then ending\n",
                static_cast<unsigned>(seconds));
  waitLength = std::strlen(waitText);
  handBackBoundS.store(seconds);
  handingBack.store(true);
}

void HandBackEnds() { handingBack.store(false); }
