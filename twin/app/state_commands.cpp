// xmc-twin verify and xmc-twin flash: the target flash a bench keeps in
// DIR/target-flash.bin (raw from 0x10000000), compared with an image or shown
// as the target's start-up stage sees it. Which partition starts, and whether
// a partition is trusted, come from bsl_image.h alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "bsl_manifest.h"
#include "commands.h"
#include "files.h"
#include "twin/bench/areas.h"
#include "twin/xmc1300/chip.h"
#include "twin/xmc1300/hex.h"
#include "xmc_crypto/image_check.h"

namespace twin::app {
namespace {

// Addresses in this file are absolute; subtracting this base gives the offset into the kept flash.
constexpr uint32_t kFlashBase = 0x10000000;
// The value usage() takes for an unwritten byte.
constexpr uint8_t kErased = 0xFF;

// The kept flash is exactly what the bench writes: the target's whole flash.
bool loadState(const std::string& dir, std::vector<uint8_t>& flash, std::string& error) {
  const uint64_t bytes = 0x1000 + uint64_t{xmc1300::ChipParams{}.userFlashBytes};
  StateDir state;
  const std::string none =
      dir + "/target-flash.bin: no kept flash there (run `xmc-twin bench --state " + dir + "` first)";
  struct stat st {};
  // Only a directory that does not exist is answered here. Other stat failures go on to
  // state.open(), which supplies its own message.
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    error = none;
    return false;
  }
  if (!state.open(dir, false, error)) return false;
  std::string data;
  if (!state.read("target-flash.bin", bytes, data, error)) {
    // A failed read that leaves no message is taken to mean that the file is not there; a real
    // message is kept.
    if (error.empty()) error = none;
    return false;
  }
  flash.assign(data.begin(), data.end());
  return true;
}

}  // namespace

// ---------------------------------------------------------------- verify

int verify(const std::string& dir, const std::string& hexPath) {
  std::vector<uint8_t> flash;
  std::string error;
  if (!loadState(dir, flash, error)) {
    std::fprintf(stderr, "xmc-twin verify: %s\n", error.c_str());
    return 2;
  }
  xmc1300::HexImage img;
  if (!readHexInput(hexPath, img, error)) {
    std::fprintf(stderr, "xmc-twin verify: %s\n", error.c_str());
    return 2;
  }
  uint64_t total = 0, differ = 0;
  uint32_t first = 0;
  uint8_t firstFlash = 0, firstImage = 0;
  for (const auto& [addr, data] : img.segments) {
    // The lower bound is tested first because the unsigned subtraction would wrap below the base.
    // With a flash of 0x11000 bytes, 0x10 bytes at 0x10010FF0 end exactly at 0x11000 and pass,
    // while 0x20 bytes reach 0x11010 and are refused.
    if (addr < kFlashBase || addr - kFlashBase + data.size() > flash.size()) {
      std::fprintf(stderr, "xmc-twin verify: %s: data at 0x%08X..0x%08zX lies outside the kept flash (0x%08X..0x%08zX)\n",
                   hexPath.c_str(), addr, size_t(addr + data.size()), kFlashBase, size_t(kFlashBase + flash.size()));
      return 2;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      ++total;
      uint8_t f = flash[addr - kFlashBase + i];
      if (f == data[i]) continue;
      uint32_t a = uint32_t(addr + i);
      // Keeps the lowest differing address whatever order the segments come in: differences at
      // 0x10002000 and then 0x10001004 leave 0x10001004. Testing !differ takes the first one
      // found, since no address is below the initial 0.
      if (!differ || a < first) first = a, firstFlash = f, firstImage = data[i];
      ++differ;
    }
  }
  if (!differ) {
    std::printf("equal: the %llu bytes of %s match the kept flash\n", (unsigned long long)total, hexPath.c_str());
    return 0;
  }
  std::printf("differs: %llu of %llu bytes; first at 0x%08X (flash 0x%02X, image 0x%02X)\n",
              (unsigned long long)differ, (unsigned long long)total, first, firstFlash, firstImage);
  return 1;
}

namespace {

// ---------------------------------------------------------------- flash map

const uint8_t* at(const std::vector<uint8_t>& flash, uint32_t addr) { return flash.data() + (addr - kFlashBase); }

// "erased", or how far the area is used (up to its last non-erased byte).
std::string usage(const std::vector<uint8_t>& flash, uint32_t start, uint32_t size) {
  const uint8_t* p = at(flash, start);
  // Scans down from the end, so erased gaps below the last written byte count as used, while data
  // that itself ends in 0xFF looks shorter. If the last written byte of an area at 0x10002000 is
  // at offset 0x1F, top ends as 32 and the text reads "32 bytes used (to 0x10002020)", the address
  // just past it.
  uint32_t top = size;
  while (top > 0 && p[top - 1] == kErased) --top;
  if (!top) return "erased";
  char b[96];
  std::snprintf(b, sizeof b, "%u bytes used (to 0x%08X)", top, start + top);
  return b;
}

// A Cortex-M vector table begins with the initial stack pointer and the reset address, both
// little-endian words. p needs eight readable bytes; erased flash shows as 0xFFFFFFFF twice.
std::string header(const uint8_t* p) {
  char b[64];
  std::snprintf(b, sizeof b, "SP 0x%08X, reset 0x%08X", bsl_le32(p), bsl_le32(p + 4));
  return b;
}

// Why partition p is trusted or not, in the terms of bsl_image.h.
// What the key page says about the board: its policy and key ids.
std::string policy(const uint8_t* page) {
  // Open and Damaged return here, so the key count and ids below are read only from a page that
  // counts as Signed.
  switch (bsl_key_policy(page)) {
    case BslKeyPolicy::Open: return "no key (erased): unsigned images accepted";
    case BslKeyPolicy::Damaged: return "DAMAGED (magic, but its check or count fails): no new image starts";
    case BslKeyPolicy::Signed: break;
  }
  std::string text = std::to_string(bsl_key_count(page)) + " key(s), signed images only; key id";
  for (uint32_t i = 0; i < bsl_key_count(page); ++i) {
    // A space, 16 hex digits and the closing NUL need 18 bytes. Only the first eight bytes of each
    // id are shown.
    char id[20];
    const uint8_t* k = bsl_key_id(page, i);
    std::snprintf(id, sizeof id, " %02x%02x%02x%02x%02x%02x%02x%02x", k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]);
    text += id;
  }
  return text;
}

// The verdict in trusted comes straight from bsl_partition_trusted(); the text retraces the
// header, record and CRC steps to explain it. trusted is set before the first return, so it is
// valid on every path.
std::string trust(const std::vector<uint8_t>& flash, uint8_t p, bool& trusted) {
  const uint8_t* status = bsl_status_current(at(flash, BSL_STATUS_AREA_ADDR));
  const uint8_t* bytes = at(flash, bsl_partition_start(p));
  trusted = bsl_partition_trusted(status, p, bytes);
  std::string s = "header " + header(bytes);
  if (!bsl_image_bytes_start_ok(bytes, bsl_partition_start(p))) return s + " fails the header rule";
  s += " passes the header rule";
  BslStatusRecord rec{};
  if (!bsl_record_read(status, p, &rec)) return s + "; no status record (the header rule alone decides)";
  char b[160];
  // Covers only the recorded length, so bytes of the partition beyond the image do not affect the
  // match.
  uint32_t crc = bsl_crc32(bytes, rec.length);
  std::snprintf(b, sizeof b, "; record: length %u, CRC 0x%08X, sequence %u: %s", rec.length, rec.crc, rec.sequence,
                crc == rec.crc ? "the flash matches" : "the flash does NOT match");
  s += b;
  if (crc != rec.crc) {
    std::snprintf(b, sizeof b, " (flash CRC 0x%08X)", crc);
    s += b;
  }
  // Tells a partition that would start now, and so is on trial, from one that is merely
  // unconfirmed. This choice is given no keys, so the signature check at the end of flashMap() can
  // still lead to a different start.
  const bool chosen = bsl_boot_choice(status, at(flash, BSL_PARTITION1_START), at(flash, BSL_PARTITION2_START)) == p;
  s += bsl_partition_confirmed(status, p) ? "; confirmed"
       : chosen ? "; on trial (not confirmed: the watchdog reverts it unless it confirms)"
                : "; not confirmed (it would start on trial)";
  return s;
}

// Reads records of two little-endian words, start and size, up to one whose size is 0. The 32
// records of 8 bytes make up the 256 bytes named in the last message, and addr must have that many
// bytes of flash behind it.
void sectorTable(const std::vector<uint8_t>& flash, uint32_t addr) {
  for (unsigned i = 0; i < 32; ++i) {
    const uint8_t* r = at(flash, addr + 8 * i);
    uint32_t start = bsl_le32(r), size = bsl_le32(r + 4);
    // i is the number of records before this one: with two sectors listed, the end record is found
    // at i = 2. An erased record has size 0xFFFFFFFF, not 0, so it does not end the table.
    if (size == 0) {
      std::printf("      end record after %u sector(s)\n", i);
      return;
    }
    std::printf("      0x%08X, %u bytes\n", start, size);
  }
  std::printf("      no end record within 256 bytes\n");
}

}  // namespace

// Works from one copy of the flash, prints the areas first and then the start-up decision derived
// from them. Returns 2 only if the flash cannot be loaded; a target on which nothing would start
// is still a successful report.
int flashMap(const std::string& dir) {
  std::vector<uint8_t> flash;
  std::string error;
  if (!loadState(dir, flash, error)) {
    std::fprintf(stderr, "xmc-twin flash: %s\n", error.c_str());
    return 2;
  }
  // One past the last flash byte: a flash of 0x11000 bytes ends at 0x10011000. The area lines
  // print their ends the same way.
  const uint32_t end = kFlashBase + uint32_t(flash.size());
  std::printf("kept target flash %s/target-flash.bin: 0x%08X..0x%08X\n", dir.c_str(), kFlashBase, end);
  auto area = [&](uint32_t start, uint32_t size, const char* name) {
    std::printf("0x%08X-0x%08X  %-16s %s\n", start, start + size, name, usage(flash, start, size).c_str());
  };
  using twin::bench::AreaId;
  // Takes base, size and name from the bench's own area table, so the map follows any change made
  // there.
  auto show = [&](AreaId id) {
    const auto& a = twin::bench::targetArea(id);
    area(a.base, a.size, a.name);
  };
  const auto& stage = twin::bench::targetArea(AreaId::StartupStage);
  show(AreaId::StartupStage);
  std::printf("      %s\n", header(at(flash, stage.base)).c_str());
  const uint8_t* keys = at(flash, BSL_KEY_PAGE_ADDR);
  std::printf("      key page at 0x%08X: %s\n", unsigned(BSL_KEY_PAGE_ADDR), policy(keys).c_str());
  bool trusted[3] = {};
  for (uint8_t p : {uint8_t(1), uint8_t(2)}) {
    show(p == 1 ? AreaId::Partition1 : AreaId::Partition2);
    std::printf("      %s\n", trust(flash, p, trusted[p]).c_str());
  }
  for (AreaId id : {AreaId::SectorTable1, AreaId::SectorTable2}) {
    show(id);
    sectorTable(flash, twin::bench::targetArea(id).base);
  }
  const uint8_t* statusArea = at(flash, BSL_STATUS_AREA_ADDR);
  const unsigned current = bsl_status_current_index(statusArea);
  // The page that holds the current state. The floor, the status byte, the records and the start
  // decision below are all read through this pointer, not from the first page.
  const uint8_t* status = statusArea + BSL_STATUS_PAGE_LEN * current;
  show(AreaId::StatusArea);
  for (unsigned i = 0; i < BSL_STATUS_PAGES; ++i) {
    const uint8_t* page = statusArea + BSL_STATUS_PAGE_LEN * i;
    // Being unsealed means different things by position: the first page is then shown as the
    // classic form, any other as holding no valid state.
    const std::string form = bsl_status_sealed(page) ? "sealed, sequence " + std::to_string(bsl_status_sequence(page))
                             : i == 0                ? "classic form (no seal)"
                                                     : "no valid state (erased or torn)";
    std::printf("      page %u at 0x%08X: %s%s\n", i + 1, unsigned(BSL_STATUS_AREA_ADDR + BSL_STATUS_PAGE_LEN * i),
                form.c_str(), i == current ? ": holds the state" : "");
  }
  std::printf("      rollback floor %u%s\n", unsigned(bsl_status_floor(status)),
              bsl_key_policy(keys) == BslKeyPolicy::Open ? " (not applied: the board has no key)" : "");
  // The first byte of the current page names a partition only if it is 1 or 2; any other value,
  // such as an erased 0xFF, names none.
  std::printf("      status byte 0x%02X%s\n", status[0],
              status[0] == 1 || status[0] == 2 ? (status[0] == 1 ? " (partition 1)" : " (partition 2)")
                                               : " (names no partition)");
  const auto& store = twin::bench::targetArea(AreaId::FlasherStore);
  // at() does not check its range, so the store is read only when the flash reaches its end. Both
  // ends are exclusive, so equal values still fit.
  if (end >= store.end()) {
    show(AreaId::FlasherStore);
    std::printf("      %s\n", header(at(flash, store.base)).c_str());
  } else {
    std::printf("0x%08X-0x%08X  %-16s beyond this flash\n", store.base, store.end(), store.name);
  }
  std::printf("policy: %s\n", bsl_key_policy(keys) == BslKeyPolicy::Open
                                  ? "no key: every image that passes the header and CRC checks starts (unsigned too)"
                                  : "signed: a new image starts only if signed by a key of the key page, its counter "
                                    "not below the floor");
  // The stage's decision after a power-on, with the signature check it would make.
  auto work = std::make_unique<xmc_crypto::Ed25519Work>();
  xmc_crypto::ImageCheck check{};
  const uint8_t token[BSL_TOKEN_LEN] = {};
  // The signature check goes in as a callback, so bsl_boot_start() decides which partition it is
  // run on. The callback takes the image length from that partition's status record, and the keys
  // and rollback floor from the pages shown above.
  const BslBootStart start = bsl_boot_start(
      status, at(flash, BSL_PARTITION1_START), at(flash, BSL_PARTITION2_START), true, token, [&](uint8_t p) {
        return xmc_crypto::image_check_board(at(flash, bsl_partition_start(p)),
                                             bsl_record_field(status, p, BSL_RECORD_LENGTH_AT), keys,
                                             bsl_status_floor(status), *work, check);
      });
  if (bsl_boot_reason_refuses(start.reason))
    std::printf("signature check refuses the new image: %s\n", bsl_boot_reason_text(start.reason));
  const uint8_t choice = start.partition;
  // Partition 0 stands for no start at all, so the explanation below can rely on choice being 1 or
  // 2.
  if (!choice) {
    std::printf("start-up stage starts: nothing (neither partition is trusted; it waits for a debugger)\n");
    return 0;
  }
  std::string why = "it is trusted";
  const uint8_t other = choice == 1 ? 2 : 1;
  // Compares the choice with the status byte. With a status byte of 1 and partition 2 chosen, the
  // text says that partition 1 is named but not trusted; with 0xFF it says that none is named.
  if (status[0] == other) why += "; the status byte names partition " + std::to_string(other) + ", which is not";
  else if (status[0] != choice) why += "; the status byte names no partition";
  else why = "the status byte names it and it is trusted";
  // Replaces the text rather than adding to it, because a refused signature is then the real
  // reason for the choice. It must stay ahead of the trial notes, which are appended and would
  // otherwise be lost.
  if (bsl_boot_reason_refuses(start.reason)) why = "the other one is refused: " + std::string(bsl_boot_reason_text(start.reason));
  // start.onTrial is what the stage would do, while bsl_partition_on_trial() reports what the
  // status page says. The second branch covers the case where the page says trial but the stage
  // starts the image without one.
  if (start.onTrial)
    why += "; on trial: the watchdog is armed until it confirms itself";
  else if (bsl_partition_on_trial(status, choice))
    why += "; not confirmed, but its image does not confirm itself (no confirm marker): no trial";
  std::printf("start-up stage starts: partition %u (%s)\n", choice, why.c_str());
  return 0;
}

}  // namespace twin::app
