/*
 * Maps a numeric result code to a fixed English phrase through one switch, with no state and no
 * formatting; a code without a case gets the same text as 240.
 */
#include "halvex/errors.h"

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. A new code needs its own case here, or users see it as "Unknown error".
const char* GetErrorText(uint32_t code) {
  switch (code) {
    case 0: return "No error";
    case 225: return "Refused: the image is not signed";
    case 226: return "Refused: signed by a key the board does not hold";
    case 227: return "Refused: bad signature (or the image differs from the signed one)";
    case 228: return "Refused: security counter below the board's rollback floor";
    case 230: return "Flasher incomplete";
    case 231: return "Partition holds the last trusted image";
    case 232: return "Partition error";
    case 233: return "CAN Bus error";
    case 234: return "Target timeout";
    case 240: return "Unknown error";
    case 241: return "Invalid hexfile";
    case 242: return "BSL-Init error";
    case 243: return "COM-Init error";
    case 244: return "Interrupted";
    case 245: return "Port lost";
    case 246: return "hexfile download error";
    case 247: return "Bootcode error";
    case 248: return "Protection error";
    case 249: return "Verification error";
    case 250: return "Program error";
    case 251: return "Erase error";
    case 252: return "Invalid address";
    case 253: return "Checksum error";
    case 254: return "Invalid mode";
    case 255: return "Block type error";
    default: return "Unknown error";
  }
}
