// Shared by the serial-port units (com_common.cpp and the one OS port that is
// compiled); not part of halvex's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "halvex/com.h"
#include "halvex/link.h"

// Writes one line of reason into why[whySize] (printf format); nothing when why is null.
void COM_Say(char* why, size_t whySize, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The OS half of COM_Init: opens `device` (already checked and mapped by
// COM_DeviceName; `name` is what the user typed) with the line settings and
// stale input discarded. nullptr, with `why`, when it cannot.
std::unique_ptr<SerialLink> COM_OpenDevice(const std::string& device, const char* name, int32_t baudRate,
                                           uint32_t readTimeoutMs, char* why, size_t whySize, TPortFault* fault);
