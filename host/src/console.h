// Console input for the dialogue: bounded reads with the effects of
// scanf + _flushall, and the final key wait of _getch.
#ifndef HALVEX_CONSOLE_H
#define HALVEX_CONSOLE_H

#include <cstddef>
#include <cstdint>

enum class WordStatus { Ok, TooLong, EndOfInput };

// Skips blank space and line breaks, reads one blank-delimited word into
// `buffer` (never past `size`), then discards the rest of that line. A word
// that does not fit gives TooLong; its first size-1 characters are kept.
WordStatus ReadWord(char* buffer, size_t size);

// Like scanf("%d") followed by _flushall: stores the number the word starts
// with and returns true; leaves *value as it was for a word that is not a
// number (or does not fit 32 bits) and at end of input.
bool ReadInt(int32_t* value);

// True once standard input has ended.
bool InputEnded();

// Whether another answer can come: always on a terminal or console (the user
// types it after the question); from a pipe or file, whether anything is left.
bool MoreInputFollows();

// Waits for one key press without echo when standard input is a terminal or
// console; returns at once otherwise, so a script never hangs here.
void WaitForKey();

bool StdoutIsTerminal();

#endif  // HALVEX_CONSOLE_H
