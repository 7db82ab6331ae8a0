// Result codes of the host. 0 is success; the flasher's replies 0xE8 and
// 0xF8..0xFF travel up unchanged as codes 232 and 248..255, and a polling
// gateway's BSL_ERR_TIMEOUT (0xEA) as 234.
#ifndef HALVEX_ERRORS_H
#define HALVEX_ERRORS_H

#include <cstdint>

inline constexpr uint32_t HOST_ERR_CAN_BUS = 233;
inline constexpr uint32_t HOST_ERR_NO_QUERY = 235;  // the flasher predates the query (answered 0xFE)
inline constexpr uint32_t HOST_ERR_UNKNOWN = 240;   // any unexpected or missing reply
inline constexpr uint32_t HOST_ERR_HEXFILE = 241;   // file missing or refused
inline constexpr uint32_t HOST_ERR_BSL_INIT = 242;  // handshake failed
inline constexpr uint32_t HOST_ERR_COM_INIT = 243;  // port could not be opened or set up
inline constexpr uint32_t HOST_ERR_INTERRUPTED = 244;  // stopped by the user (Ctrl-C)
inline constexpr uint32_t HOST_ERR_PORT_LOST = 245;    // the port went away during the run
inline constexpr uint32_t HOST_ERR_DOWNLOAD = 246;
inline constexpr uint32_t HOST_ERR_BOOTCODE = 247;

// The text shown to the user for a result code; static lifetime, never freed.
const char* GetErrorText(uint32_t code);

#endif  // HALVEX_ERRORS_H
