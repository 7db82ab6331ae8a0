// What the board says of itself: the flasher's query (bsl_protocol.h) sent and its
// reply decoded, and the board's state worked out from the raw bytes by the rules of
// bsl_image.h and bsl_manifest.h (the flasher sends raw state only).
#ifndef HALVEX_QUERY_H
#define HALVEX_QUERY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "bsl_manifest.h"
#include "halvex/link.h"

// One query's reply, as sections.
struct QueryReply {
  bool hasFlasher = false;
  uint8_t version = 0, capabilities = 0, flags = 0;
  bool hasReport = false;
  std::array<uint8_t, BSL_REPORT_LEN> report{};
  bool hasMemory = false;
  uint32_t address = 0;
  std::vector<uint8_t> memory;
};

// Decodes `count` characters of a reply (bsl_protocol.h). False when they do not
// form one (a length that does not match, a character above 0x7F, a CRC that fails).
bool BSL_DecodeQuery(const uint8_t* chars, size_t count, QueryReply* out);

// One query at the header wait: the header for `length` bytes of flash from `address`
// (0: none), the pending reply, the clocked-out reply. 0, HOST_ERR_NO_QUERY (a flasher
// before the query answered 0xFE: nothing else happened), the flasher's refusal, or
// HOST_ERR_UNKNOWN / HOST_ERR_PORT_LOST.
uint32_t BSL_Query(TComPort* port, uint32_t address, uint32_t length, QueryReply* out);

// Ends a session at the header wait that is known to be in step (after a query): the
// end block alone; true when the flasher said it hands back (either reply).
bool BSL_EndAtHeaderWait(TComPort* port);

// confirmed: the confirm entry names its record, or it is the partition the status page names
// and its image does not confirm itself (no trial); trial: the partition the status page names,
// recorded, unconfirmed and marked; unconfirmed: any other record; none: no record.
enum class PartitionState { Confirmed, Trial, Unconfirmed, None };

struct PartitionView {
  uint8_t number = 0;
  bool read = false;        // its header was read
  std::array<uint8_t, 16> head{};
  bool headerOk = false;    // the image rule
  bool confirms = false;    // the confirm marker
  bool record = false;
  uint32_t length = 0, crc = 0, sequence = 0;
  PartitionState state = PartitionState::None;
  bool hasVersion = false;  // a manifest after the recorded image
  uint8_t major = 0, minor = 0;
  uint16_t patch = 0;
  uint32_t build = 0;
};

struct BoardView {
  bool answered = false;  // the flasher answered the query
  uint8_t version = 0, capabilities = 0, flags = 0;
  bool hasReport = false;
  BslBootReport boot{};
  bool hasStatus = false;
  std::array<uint8_t, BSL_STATUS_AREA_LEN> area{};
  std::array<PartitionView, 2> partitions{};
  bool hasKeys = false;  // the key page was read
  std::array<uint8_t, BSL_KEY_PAGE_LEN> keyPage{};
  // The running partition (the report's), 0 when unknown or none.
  uint8_t Running() const { return hasReport ? boot.partition : 0; }
  bool TrialRunning() const { return (flags & BSL_FLAG_TRIAL_RUNNING) != 0; }
  const uint8_t* State() const { return bsl_status_current(area.data()); }
  BslKeyPolicy Policy() const { return bsl_key_policy(keyPage.data()); }
  // The rollback floor a keyed board applies (0 when the status area was not read).
  uint32_t Floor() const { return hasStatus ? bsl_status_floor(State()) : 0u; }
};

// An 8-byte key id (bsl_manifest.h) in hex, as xmc-twin flash prints it.
std::string KeyIdHex(const uint8_t* id);

// How much to ask: the flasher and the report only (one short query), or the status
// area, both headers and the recorded images' manifests as well.
enum class AskDepth { Short, Full };

// The queries at the header wait after a handshake; `view` filled as far as they went.
// Results as BSL_Query's.
uint32_t BSL_AskBoard(TComPort* port, AskDepth depth, BoardView* view);

// The key page and (for a keyed board) the status area, when not read yet: what the board
// will start. Results as BSL_Query's.
uint32_t BSL_AskPolicy(TComPort* port, BoardView* view);

struct HexImage;
// Why the board of `view` would not start `image`: the flasher's refusal it would meet
// (BSL_ERR_UNSIGNED, BSL_ERR_UNKNOWN_KEY, BSL_ERR_BELOW_FLOOR) with the reason in words, or 0
// when it would, the board has no key or its key page was not read. The signature itself is
// left to the board (and to -k).
uint8_t PolicyRefuses(const BoardView& view, const HexImage& image, std::string* reason);

// Texts of the view, for people and for scripts.
const char* BootReasonText(uint8_t reason);
std::string ResetCauseText(uint32_t rststat);
std::string BoardText(const BoardView& view);
std::string BoardJson(const BoardView& view);

#endif  // HALVEX_QUERY_H
