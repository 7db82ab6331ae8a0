// Shared by the serial-port units (com_common.cpp and the one OS port that is
// compiled); not part of halvex's interface.
#pragma once

#include <cstddef>

// Writes one line of reason into why[whySize] (printf format); nothing when why is null.
void COM_Say(char* why, size_t whySize, const char* format, ...) __attribute__((format(printf, 3, 4)));
