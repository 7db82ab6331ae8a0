/*
 * Reads typed or piped answers from standard input one character at a time and turns them into
 * words and numbers. Number parsing runs on top of word reading, so both drop the rest of the
 * answered line. The word reader and the look-ahead share one end-of-input flag, which once set is
 * not cleared. The key wait works on the terminal itself and skips redirected input.
 */
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {
bool inputEnded = false;

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

WordStatus ReadWord(char* buffer, size_t size) {
  buffer[0] = '\0';
  std::fflush(stdout);
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && IsBlank(c));
  if (c == EOF) {
    inputEnded = true;
    return WordStatus::EndOfInput;
  }
  size_t length = 0;
  bool tooLong = false;
  while (c != EOF && !IsBlank(c)) {
    // One place stays free for the terminator: with size 4, "COM40" is stored as "COM" and
    // reported as TooLong.
    if (length + 1 < size) {
      buffer[length++] = static_cast<char>(c);
    } else {
      tooLong = true;
    }
    c = std::getchar();
  }
  buffer[length] = '\0';
  // Whatever else was typed on the line is not an answer to the next question.
  while (c != EOF && c != '\n') c = std::getchar();
  // A last answer without a line break still counts as Ok, although the flag is now set.
  if (c == EOF) inputEnded = true;
  return tooLong ? WordStatus::TooLong : WordStatus::Ok;
}

bool ReadInt(int32_t* value) {
  char word[64];
  if (ReadWord(word, sizeof(word)) == WordStatus::EndOfInput) return false;
  const char* p = word;
  if (*p == '+' || *p == '-') ++p;
  // strtoll gives 0 for a word without digits, so "abc" or "-" must be refused here; "12abc"
  // passes and gives 12.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(word, &end, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool InputEnded() { return inputEnded; }

bool MoreInputFollows() {
  if (inputEnded) return false;
#ifdef _WIN32
  if (_isatty(_fileno(stdin)) != 0) return true;
#else
  if (isatty(STDIN_FILENO) != 0) return true;
#endif
  // Piped answers: look at the next character without taking it.
  const int c = std::getchar();
  if (c == EOF) {
    inputEnded = true;
    return false;
  }
  std::ungetc(c, stdin);
  return true;
}

void WaitForKey() {
  std::fflush(stdout);
#ifdef _WIN32
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) _getch();
#else
  if (!isatty(STDIN_FILENO)) return;
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  // Without ICANON a key arrives before Enter is pressed.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
}

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}
