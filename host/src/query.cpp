// The flasher's query from the host's side, and the board's state worked out from
// the raw bytes it sends.
#include "halvex/query.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>

#include "bsl_manifest.h"
#include "bsl_protocol.h"
#include "halvex/errors.h"
#include "halvex/hex.h"

namespace {

// After the first character of the clocked-out reply, each next one follows within this.
constexpr uint32_t kCharGapMs = 500;
// The host bytes of one write while the reply is clocked out: small enough that the
// gateway's receive queue never fills, large enough for the line to stay busy.
constexpr size_t kClockBurst = 32;

// Low byte first: 0x34 0x12 gives 0x1234. Reading byte by byte works at any address and on any
// host.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Clocks `count` characters out of the flasher; false when one did not come.
bool ClockOut(TComPort* port, size_t count, std::vector<uint8_t>* chars) {
  // The flasher sends a character only against a byte from the host, so the host writes filler
  // bytes to get the reply.
  uint8_t clocks[kClockBurst];
  std::fill(std::begin(clocks), std::end(clocks), BSL_POLL_BYTE);
  // `count` is the total wanted in `chars`, not the number to add. Starting from what is already
  // there lets BSL_Query fetch the two length characters first and then continue in the same
  // vector.
  size_t sent = chars->size();
  while (chars->size() < count) {
    // Keep at most one burst ahead of what came back.
    if (sent < count && sent - chars->size() < kClockBurst) {
      // Fills the window up again without asking for more than the reply holds. For 100
      // characters, the first write is 32 bytes; after that each character read allows one more,
      // until 100 are sent.
      const size_t n = std::min(kClockBurst - (sent - chars->size()), count - sent);
      port->link->Write(clocks, n);
      sent += n;
    }
    uint8_t c = 0;
    // A gap ends the whole read. The characters received so far stay in `chars`, but the caller
    // must treat the reply as lost.
    if (!port->link->ReadByte(&c, kCharGapMs)) return false;
    chars->push_back(c);
  }
  return true;
}

}  // namespace

// Turns the 7-bit characters back into bytes, checks the CRC and then reads the tagged fields.
// `out` is left alone until the CRC is good, then cleared and filled. A bad field length can still
// return false after some fields were set, so use `out` only when the result is true.
bool BSL_DecodeQuery(const uint8_t* chars, size_t count, QueryReply* out) {
  if (count < 2) return false;
  // Every character carries 7 bits, so a set top bit means the line damaged it.
  for (size_t i = 0; i < count; ++i)
    if (chars[i] > 0x7F) return false;
  // Two characters make a 14-bit length: 0x01 0x02 is 1 * 128 + 2 = 130 bytes.
  const size_t n = static_cast<size_t>(chars[0]) << 7 | chars[1];
  // The length includes the 4 CRC bytes; fewer than 4 would make `body` wrap around below. The
  // exact match with `count` also keeps the unpacking loop inside `chars`.
  if (n < 4 || bsl_query_chars(n) != count) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(n);
  // Each group is one character with the top bits, then up to seven characters with the low 7
  // bits. Bit k belongs to the k-th byte of the group: with 0x02 in front, a second character 0x45
  // becomes 0xC5. The last group may be shorter.
  for (size_t at = 2; at < count;) {
    const uint8_t high = chars[at++];
    for (unsigned k = 0; k < 7 && bytes.size() < n; ++k) bytes.push_back(static_cast<uint8_t>(chars[at++] | ((high >> k) & 1u) << 7));
  }
  const size_t body = n - 4;
  if (bsl_crc32(bytes.data(), body) != bsl_le32(bytes.data() + body)) return false;
  *out = QueryReply{};
  // Each field is a tag byte, a two-byte length and the value. Both checks compare with what is
  // left, so a wrong length cannot lead past the body.
  for (size_t at = 0; at < body;) {
    if (body - at < 3) return false;
    const uint8_t tag = bytes[at];
    const size_t len = Le16(&bytes[at + 1]);
    at += 3;
    if (len > body - at) return false;
    const uint8_t* v = &bytes[at];
    // The lengths are tested as minimums, so a field that has grown at its end is still read by
    // this host.
    if (tag == BSL_QUERY_FLASHER && len >= 3) {
      out->hasFlasher = true;
      out->version = v[0];
      out->capabilities = v[1];
      out->flags = v[2];
    } else if (tag == BSL_QUERY_BOOT_REPORT && len >= BSL_REPORT_LEN) {
      out->hasReport = true;
      std::copy(v, v + BSL_REPORT_LEN, out->report.begin());
    } else if (tag == BSL_QUERY_MEMORY && len >= 4) {
      out->hasMemory = true;
      out->address = bsl_le32(v);
      // The value starts with the 4-byte address; the rest is the memory itself and may be empty.
      out->memory.assign(v + 4, v + len);
    }
    at += len;  // a tag this host does not know is skipped
  }
  return true;
}

// Asks for `length` bytes at `address` and returns 0 or an error code. A link that has failed is
// told as a lost port; a silent or garbled reply is HOST_ERR_UNKNOWN.
uint32_t BSL_Query(TComPort* port, uint32_t address, uint32_t length, QueryReply* out) {
  uint8_t header[BSL_HEADER_LEN];
  bsl_build_header(header, BSL_MODE_QUERY, address);
  bsl_put_be32(header + BSL_QUERY_LENGTH_AT, length);
  // Computed after the length is put in, so the checksum is taken over the finished header.
  header[15] = bsl_header_checksum(header);
  port->link->Write(header, sizeof(header));
  uint8_t reply = 0;
  // The flasher brings its second stage in within the pending reply (the gateway polls).
  if (!port->link->ReadByte(&reply, port->readTimeoutMs)) return port->link->Failed() ? HOST_ERR_PORT_LOST : HOST_ERR_UNKNOWN;
  port->lastReply = reply;
  // The flasher does not know the query mode. It gets its own code, so callers can tell an old
  // flasher from a broken line.
  if (reply == BSL_ERR_MODE) return HOST_ERR_NO_QUERY;
  // Unexpected replies are folded into one code here; the byte itself stays in port->lastReply.
  if (reply != BSL_QUERY_ACK) return reply == BSL_ERR_FLASHER ? BSL_ERR_FLASHER : HOST_ERR_UNKNOWN;
  std::vector<uint8_t> chars;
  if (!ClockOut(port, 2, &chars)) return port->link->Failed() ? HOST_ERR_PORT_LOST : HOST_ERR_UNKNOWN;
  // The mask keeps a damaged character from giving a larger length than 14 bits can hold, 16383 at
  // most. The damage itself is found later by BSL_DecodeQuery, which sees the characters unmasked.
  const size_t n = static_cast<size_t>(chars[0] & 0x7F) << 7 | (chars[1] & 0x7F);
  const bool got = ClockOut(port, bsl_query_chars(n), &chars);
  if (!got || !BSL_DecodeQuery(chars.data(), chars.size(), out))
    return port->link->Failed() ? HOST_ERR_PORT_LOST : HOST_ERR_UNKNOWN;
  return 0;
}

// Sends the end block while the flasher waits for a header. Either reply counts as handed back,
// and only then does the phase change; on silence or another reply the port keeps its phase, so
// the caller can still act on it.
bool BSL_EndAtHeaderWait(TComPort* port) {
  uint8_t block[BSL_HEADER_LEN];
  bsl_build_eot(block);
  port->link->Write(block, sizeof(block));
  uint8_t reply = 0;
  const bool got = port->link->ReadByte(&reply, port->readTimeoutMs);
  const bool handedBack = got && (reply == BSL_HANDED_BACK || reply == BSL_ACK);
  if (handedBack) port->phase = BslPhase::Restarting;
  return handedBack;
}

namespace {

// BSL_AskBoard accepts an answer only with exactly this many bytes, since they are copied into the
// fixed `head` of the view.
constexpr size_t kHeadLen = 16;

// Works only from what is already in the view, without asking the board. BSL_AskBoard must fill in
// the status area and the partition heads first.
void ReadPartitions(BoardView* view) {
  const uint8_t* state = view->State();
  for (uint8_t p = 1; p <= 2; ++p) {
    PartitionView& v = view->partitions[p - 1];
    v.number = p;
    BslStatusRecord r{};
    // Without a status page there is no record, and the zeroed `r` supplies length, CRC and
    // sequence.
    v.record = view->hasStatus && bsl_record_read(state, p, &r);
    v.length = r.length;
    v.crc = r.crc;
    v.sequence = r.sequence;
    if (v.read) {
      v.headerOk = bsl_image_bytes_start_ok(v.head.data(), bsl_partition_start(p));
      v.confirms = bsl_image_confirms(v.head.data());
    }
    // On trial: the partition the stage starts first, unconfirmed, marked; the one it starts
    // first unmarked needs no confirm and counts as confirmed. An unconfirmed record the
    // status page does not name (its confirmation went to the other one, or it was
    // reverted) is neither.
    if (!v.record) {
      v.state = PartitionState::None;
    } else if (bsl_partition_confirmed(state, p)) {
      // A recorded confirmation is tested first, so it holds whatever the image's head says. If
      // the head was not read, an unconfirmed partition that is named first counts as on trial.
      v.state = PartitionState::Confirmed;
    } else if (bsl_named_partition(state) == p && (!v.read || v.confirms)) {
      v.state = PartitionState::Trial;
    } else if (bsl_named_partition(state) == p) {
      v.state = PartitionState::Confirmed;  // it does not confirm itself: nothing is pending for it
    } else {
      v.state = PartitionState::Unconfirmed;
    }
  }
}

}  // namespace

// Short is one query, for the flasher and the boot report. Full goes on to the status area, both
// partition heads, the key page and the manifests. The first error ends it at once and leaves the
// view partly filled, so use the view only after a 0.
uint32_t BSL_AskBoard(TComPort* port, AskDepth depth, BoardView* view) {
  *view = BoardView{};
  QueryReply q;
  uint32_t r = BSL_Query(port, depth == AskDepth::Full ? BSL_STATUS_AREA_ADDR : 0,
                         depth == AskDepth::Full ? BSL_STATUS_AREA_LEN : 0, &q);
  if (r != 0) return r;
  view->answered = q.hasFlasher;
  view->version = q.version;
  view->capabilities = q.capabilities;
  view->flags = q.flags;
  view->hasReport = q.hasReport && bsl_boot_report_read(q.report.data(), &view->boot);
  if (depth == AskDepth::Short) return 0;
  // The size must match exactly because the bytes go into a fixed array. An answer without them is
  // no error: the view just says that the status is not known.
  if (q.hasMemory && q.memory.size() == BSL_STATUS_AREA_LEN) {
    view->hasStatus = true;
    std::copy(q.memory.begin(), q.memory.end(), view->area.begin());
  }
  for (uint8_t p = 1; p <= 2; ++p) {
    PartitionView& v = view->partitions[p - 1];
    r = BSL_Query(port, bsl_partition_start(p), kHeadLen, &q);
    if (r != 0) return r;
    if (q.hasMemory && q.memory.size() == kHeadLen) {
      v.read = true;
      std::copy(q.memory.begin(), q.memory.end(), v.head.begin());
    }
  }
  // Has to come after the heads are read and before the manifests, because the loop below uses the
  // record and the length that are set here.
  ReadPartitions(view);
  r = BSL_AskPolicy(port, view);
  if (r != 0) return r;
  for (PartitionView& v : view->partitions) {
    // Without a record the length of the image is not known, so there is no place to look for a
    // manifest.
    const int32_t at = v.record ? bsl_manifest_offset(v.length) : -1;
    if (at < 0) continue;
    r = BSL_Query(port, bsl_partition_start(v.number) + static_cast<uint32_t>(at), BSL_MANIFEST_LEN, &q);
    if (r != 0) return r;
    BslManifest m{};
    // A missing or unreadable manifest only leaves the version out; the rest of the answer stands.
    if (q.hasMemory && q.memory.size() == BSL_MANIFEST_LEN &&
        bsl_manifest_read(q.memory.data(), static_cast<uint32_t>(at), &m) == BslManifestParse::Ok) {
      v.hasVersion = true;
      v.major = m.major;
      v.minor = m.minor;
      v.patch = m.patch;
      v.build = m.build;
    }
  }
  return 0;
}

// Can follow a short or a full question: it asks only for what the view does not have yet. After a
// full one the status area is normally there and is not read twice.
uint32_t BSL_AskPolicy(TComPort* port, BoardView* view) {
  QueryReply q;
  uint32_t r = 0;
  if (!view->hasKeys) {
    r = BSL_Query(port, BSL_KEY_PAGE_ADDR, BSL_KEY_PAGE_LEN, &q);
    if (r != 0) return r;
    if (!q.hasMemory || q.memory.size() != BSL_KEY_PAGE_LEN) return 0;  // not told: as a board without the answer
    view->hasKeys = true;
    std::copy(q.memory.begin(), q.memory.end(), view->keyPage.begin());
  }
  // The status area is needed only for Signed, the one policy under which PolicyRefuses compares
  // the rollback floor.
  if (view->Policy() != BslKeyPolicy::Signed || view->hasStatus) return 0;
  r = BSL_Query(port, BSL_STATUS_AREA_ADDR, BSL_STATUS_AREA_LEN, &q);
  if (r != 0) return r;
  if (q.hasMemory && q.memory.size() == BSL_STATUS_AREA_LEN) {
    view->hasStatus = true;
    std::copy(q.memory.begin(), q.memory.end(), view->area.begin());
  }
  return 0;
}

std::string KeyIdHex(const uint8_t* k) {
  std::string s;
  char b[4];
  for (uint32_t n = 0; n < BSL_MANIFEST_KEY_ID_LEN; ++n) {
    // Two digits for each byte keep the leading zero, so 0x0A is "0a" and every key id has the
    // same length.
    std::snprintf(b, sizeof(b), "%02x", k[n]);
    s += b;
  }
  return s;
}

namespace {

// Serves the text and the JSON output: `quote` is put on both sides of each id, and `sep` only
// between two ids.
std::string KeyList(const BoardView& view, const char* sep, const char* quote) {
  std::string s;
  for (uint32_t i = 0; i < bsl_key_count(view.keyPage.data()); ++i)
    s += (i ? sep : "") + std::string(quote) + KeyIdHex(bsl_key_id(view.keyPage.data(), i)) + quote;
  return s;
}

}  // namespace

// Judges the image as the board would, before anything is sent. It returns 0 or the board's own
// error code and sets `reason` only when it refuses. It compares the manifest's fields with the
// view; the signature itself is checked by -k in option mode.
uint8_t PolicyRefuses(const BoardView& view, const HexImage& image, std::string* reason) {
  // A board that did not tell its key page cannot be judged here, so the image is let through and
  // the decision is left to the board.
  if (!view.hasKeys) return 0;
  switch (view.Policy()) {
    case BslKeyPolicy::Open: return 0;
    case BslKeyPolicy::Damaged:
      *reason = "the board's key page is damaged: its start-up stage starts no new image";
      return BSL_ERR_UNKNOWN_KEY;
    case BslKeyPolicy::Signed: break;
  }
  // The manifest is looked for from the image's full length in pages. A negative offset means
  // there is no room for one, and that is refused like an unsigned image.
  const int32_t at = bsl_manifest_offset(image.pageCount * static_cast<uint32_t>(BSL_PAGE_LEN));
  BslManifest m{};
  if (at < 0 || bsl_manifest_read(image.bytes + at, static_cast<uint32_t>(at), &m) != BslManifestParse::Ok) {
    *reason = "the image is not signed (no manifest), and the board starts only images signed by key id " +
              KeyList(view, " or ", "");
    return BSL_ERR_UNSIGNED;
  }
  bool known = false;
  // One matching key is enough, since the key page can hold several.
  for (uint32_t i = 0; i < bsl_key_count(view.keyPage.data()); ++i)
    known = known || std::equal(m.keyId, m.keyId + BSL_MANIFEST_KEY_ID_LEN, bsl_key_id(view.keyPage.data(), i));
  if (!known) {
    *reason = "the image is signed by key id " + KeyIdHex(m.keyId) +
              ", a key the board does not hold (it holds key id " + KeyList(view, " and ", "") + ")";
    return BSL_ERR_UNKNOWN_KEY;
  }
  // The floor itself is still allowed: with a floor of 5, counter 4 is refused and 5 passes.
  if (m.securityCounter < view.Floor()) {
    *reason = "the image's security counter " + std::to_string(m.securityCounter) +
              " is below the board's rollback floor " + std::to_string(view.Floor());
    return BSL_ERR_BELOW_FLOOR;
  }
  return 0;
}

const char* BootReasonText(uint8_t reason) { return bsl_boot_reason_text(reason); }

// Several bits can be set at once, and their names are joined by commas. The raw register value is
// always added, so bits without a name here are not lost.
std::string ResetCauseText(uint32_t rststat) {
  std::string s;
  auto add = [&](uint32_t bit, const char* name) {
    if ((rststat & bit) == 0) return;
    if (!s.empty()) s += ", ";
    s += name;
  };
  add(BSL_RESET_POWER_ON, "power-on");
  add(BSL_RESET_WATCHDOG, "watchdog");
  add(BSL_RESET_LOCKUP, "lock-up");
  add(BSL_RESET_SOFTWARE, "software reset");
  // Zero and unknown bits are kept apart: zero means no cause was noted, "other" means that only
  // bits outside the list were set.
  if (s.empty()) s = rststat == 0 ? "none noted (the reset pin)" : "other";
  char hex[24];
  std::snprintf(hex, sizeof(hex), " (RSTSTAT 0x%08X)", static_cast<unsigned>(rststat));
  return s + hex;
}

namespace {

// These words are the values of "state" in the JSON output, so scripts depend on them.
const char* StateName(PartitionState s) {
  switch (s) {
    case PartitionState::Confirmed: return "confirmed";
    case PartitionState::Trial: return "trial";
    case PartitionState::Unconfirmed: return "unconfirmed";
    case PartitionState::None: break;
  }
  return "none";
}

// Names the set bits in the order of the table. With `quoted` each name gets its own quotes, so
// the result fits between the brackets of a JSON array; no bits give an empty string.
std::string Capabilities(uint8_t caps, const char* sep, bool quoted) {
  static const struct {
    uint8_t bit;
    const char* name;
  } kCaps[] = {{BSL_CAN_QUERY, "query"},
               {BSL_CAN_CHECK, "checked-commit"},
               {BSL_CAN_POLL, "poll-marker"},
               {BSL_CAN_KEEP_TRIAL, "keeps-trial"}};
  std::string s;
  for (const auto& c : kCaps) {
    if ((caps & c.bit) == 0) continue;
    if (!s.empty()) s += sep;
    s += quoted ? std::string("\"") + c.name + "\"" : c.name;
  }
  return s;
}

std::string Version(const PartitionView& v) {
  char b[48];
  std::snprintf(b, sizeof(b), "%u.%u.%u+%u", v.major, v.minor, v.patch, static_cast<unsigned>(v.build));
  return b;
}

}  // namespace

// The text for people. What the board did not tell is either left out or said to be unknown, so a
// view with few answers still gives a readable result.
std::string BoardText(const BoardView& view) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof(line), "flasher: sarnet %u (%s)\n", view.version,
                Capabilities(view.capabilities, ", ", false).c_str());
  out += line;
  if (view.hasReport) {
    // Partition 0 stands for nothing running; the reason then says why.
    if (view.boot.partition != 0) {
      std::snprintf(line, sizeof(line), "running: partition %u: %s\n", view.boot.partition,
                    BootReasonText(view.boot.reason));
    } else {
      std::snprintf(line, sizeof(line), "running: nothing: %s\n", BootReasonText(view.boot.reason));
    }
    out += line;
    out += "last reset: " + ResetCauseText(view.boot.resetCause) + "\n";
  } else {
    out += "running: not reported (the start-up stage predates its report)\n";
  }
  for (const PartitionView& v : view.partitions) {
    // Three endings for a partition without a record: nothing is added when its head was not read,
    // otherwise the header check decides between an image and none.
    if (!v.record) {
      std::snprintf(line, sizeof(line), "partition %u: no record%s\n", v.number,
                    !v.read ? "" : v.headerOk ? " (an image is there: it starts by its header alone)" : " (no image)");
    } else {
      std::snprintf(line, sizeof(line), "partition %u: %u bytes, CRC-32 0x%08X, sequence %u, %s%s%s%s\n", v.number,
                    static_cast<unsigned>(v.length), static_cast<unsigned>(v.crc), static_cast<unsigned>(v.sequence),
                    v.state == PartitionState::Trial       ? "on trial (not yet confirmed)"
                    : v.state == PartitionState::Confirmed ? "confirmed"
                                                           : "not confirmed (the status page names the other one)",
                    v.read && !v.confirms ? " (it does not confirm itself: no trial)" : "",
                    v.hasVersion ? ", version " : "", v.hasVersion ? Version(v).c_str() : "");
    }
    out += line;
  }
  if (view.hasKeys) {
    switch (view.Policy()) {
      case BslKeyPolicy::Open: out += "policy: unsigned images accepted (no key)\n"; break;
      case BslKeyPolicy::Damaged:
        out += "policy: key page DAMAGED (its check or count fails): the start-up stage refuses every new image\n";
        break;
      case BslKeyPolicy::Signed:
        out += "policy: signed images only, key id " + KeyList(view, ", ", "") + ", rollback floor " +
               std::to_string(view.Floor()) + "\n";
        break;
    }
  }
  return out;
}

// Built by hand as one line. "running" always comes first, so each later part can start with its
// own comma. Keys without an answer are left out rather than set to null, so a reader must test
// for them.
std::string BoardJson(const BoardView& view) {
  std::string out = "{";
  char b[256];
  std::snprintf(b, sizeof(b), "\"running\": %u", view.Running());
  out += b;
  if (view.hasReport) {
    std::snprintf(b, sizeof(b), ", \"reason\": %u, \"reason_text\": \"%s\", \"reset_cause\": %u", view.boot.reason,
                  BootReasonText(view.boot.reason), static_cast<unsigned>(view.boot.resetCause));
    out += b;
    out += ", \"reset_text\": \"" + ResetCauseText(view.boot.resetCause) + "\"";
  }
  std::snprintf(b, sizeof(b), ", \"flasher\": {\"version\": %u, \"capabilities\": [%s], \"trial_running\": %s}",
                view.version, Capabilities(view.capabilities, ", ", true).c_str(), view.TrialRunning() ? "true" : "false");
  out += b;
  out += ", \"partitions\": [";
  for (const PartitionView& v : view.partitions) {
    // Puts the comma before each element but the first, which is recognised by its address.
    if (&v != &view.partitions[0]) out += ", ";
    std::snprintf(b, sizeof(b),
                  "{\"partition\": %u, \"length\": %u, \"crc32\": %u, \"sequence\": %u, \"state\": \"%s\", "
                  "\"confirms_itself\": %s, \"header_ok\": %s",
                  v.number, static_cast<unsigned>(v.length), static_cast<unsigned>(v.crc),
                  static_cast<unsigned>(v.sequence), StateName(v.state), v.confirms ? "true" : "false",
                  v.headerOk ? "true" : "false");
    out += b;
    if (v.hasVersion) out += ", \"version\": \"" + Version(v) + "\"";
    out += "}";
  }
  out += "]";
  // The policy, the keys and the floor appear together or not at all. A missing "policy" therefore
  // means the board did not tell it, which is different from "unsigned".
  if (view.hasKeys) {
    const BslKeyPolicy p = view.Policy();
    out += std::string(", \"policy\": \"") +
           (p == BslKeyPolicy::Signed ? "signed" : p == BslKeyPolicy::Damaged ? "damaged" : "unsigned") +
           "\", \"keys\": [" + KeyList(view, ", ", "\"") + "], \"floor\": " + std::to_string(view.Floor());
  }
  out += "}";
  return out;
}
