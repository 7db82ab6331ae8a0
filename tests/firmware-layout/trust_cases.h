// One table of trust cases for the three deciders of which image runs: the native rule of
// bsl_image.h (bsl_image_test), the start-up stage on the twin (boot_twin_test) and the
// flasher's refusal on the twin (fw_sarnet_test). Each row is a state of the status area
// and the partitions, the reset the stage starts from, and what each decider must do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "bsl_image.h"

namespace trust {

// Damaged: its recorded bytes changed after the commit; Classic: a good image without the confirm
// marker (built to the classic contract: it never starts on trial).
enum class Img { Erased, Good, Damaged, Classic };
enum class Rec { None, Matches };

struct Side {
  Img img;
  Rec rec;
};

struct Case {
  const char* name;
  uint8_t named;      // byte 0 of the state
  Side p1, p2;        // partition 1 records sequence 1, partition 2 sequence 2
  uint8_t confirmed;  // the partition the confirm entry names (0: none)
  bool powerOn;       // the stage starts after a power-on (else a software reset)
  bool token;         // the flasher's start token names the named partition's record
  // The start-up stage:
  uint8_t starts;     // 0: nothing
  bool onTrial;
  // The flasher: the partition whose select it refuses (0: none), and with which reply.
  uint8_t refused;
  uint8_t refusal;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

constexpr Side kRecorded{Img::Good, Rec::Matches}, kUnrecorded{Img::Good, Rec::None}, kErased{Img::Erased, Rec::None},
    kDamaged{Img::Damaged, Rec::Matches}, kClassic{Img::Classic, Rec::Matches};
constexpr uint8_t kE8 = BSL_ERR_PARTITION, kE7 = BSL_ERR_FALLBACK;

inline const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"confirmed_starts_and_is_refused", 2, kRecorded, kRecorded, 2, false, false, 2, false, 2, kE8},
      {"trial_after_its_commit_the_fallback_is_refused", 2, kRecorded, kRecorded, 1, false, true, 2, true, 1, kE7},
      {"trial_after_a_power_on", 2, kRecorded, kRecorded, 1, true, false, 2, true, 1, kE7},
      {"trial_ended_by_a_reset_the_fallback_starts", 2, kRecorded, kRecorded, 1, false, false, 1, false, 1, kE7},
      {"trial_without_a_fallback_is_the_only_image", 2, kErased, kRecorded, 0, false, false, 2, true, 2, kE8},
      {"damaged_named_image_falls_back", 2, kRecorded, kDamaged, 1, false, false, 1, false, 1, kE8},
      {"classic_page_without_records", 1, kUnrecorded, kUnrecorded, 0, false, false, 1, false, 1, kE8},
      {"erased_byte_names_partition_1", 0xFF, kRecorded, kRecorded, 1, false, false, 1, false, 1, kE8},
      {"fallback_without_a_record_trial_ended", 1, kRecorded, kUnrecorded, 0, false, false, 2, false, 2, kE7},
      {"nothing_trusted", 1, kErased, kErased, 0, true, false, 0, false, 0, 0},
      {"classic_image_after_its_commit_no_trial", 2, kRecorded, kClassic, 1, false, true, 2, false, 2, kE8},
      {"classic_image_after_any_reset_not_reverted", 2, kRecorded, kClassic, 1, false, false, 2, false, 2, kE8},
      {"classic_image_after_a_power_on_no_trial", 2, kRecorded, kClassic, 1, true, false, 2, false, 2, kE8},
  };
  return cases;
}

// The state page of a case, over the partitions' bytes as given (each 16 KB).
inline std::array<uint8_t, BSL_STATUS_PAGE_LEN> StatePage(const Case& c, const std::vector<uint8_t>& p1,
                                                         const std::vector<uint8_t>& p2, uint32_t length1,
                                                         uint32_t length2) {
  std::array<uint8_t, BSL_STATUS_PAGE_LEN> page;
  page.fill(0xFF);
  page[0] = c.named;
  if (c.p1.rec == Rec::Matches) bsl_record_write(page.data(), 1, {length1, bsl_crc32(p1.data(), length1), 1});
  if (c.p2.rec == Rec::Matches) bsl_record_write(page.data(), 2, {length2, bsl_crc32(p2.data(), length2), 2});
  if (c.confirmed != 0) {
    uint8_t* e = page.data() + BSL_CONFIRM_OFFSET;
    bsl_put_le32(e + BSL_CONFIRM_PARTITION_AT, c.confirmed);
    bsl_put_le32(e + BSL_CONFIRM_SEQUENCE_AT, bsl_record_field(page.data(), c.confirmed, BSL_RECORD_SEQUENCE_AT));
    bsl_put_le32(e + BSL_CONFIRM_CRC_AT, bsl_record_field(page.data(), c.confirmed, BSL_RECORD_CRC_AT));
    bsl_put_le32(e + BSL_CONFIRM_CHECK_AT, bsl_confirm_check(e));
  }
  return page;
}

// A partition's bytes for a case: `image` placed at the start of 16 KB of 0xFF, damaged after
// its record was taken (one byte inside the recorded length flipped), or erased.
inline std::vector<uint8_t> PartitionBytes(Img img, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> p(BSL_PARTITION_SIZE, 0xFF);
  if (img == Img::Erased) return p;
  std::copy(image.begin(), image.end(), p.begin());
  if (img == Img::Classic) std::fill(p.begin() + BSL_CONFIRM_MARK_AT, p.begin() + BSL_CONFIRM_MARK_AT + 4, 0);
  return p;
}

inline void Damage(std::vector<uint8_t>& partition, uint32_t length) { partition[length / 2] ^= 0x10; }

}  // namespace trust
