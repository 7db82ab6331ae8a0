// The board's policy as halvex reads it from the key page and the status page's floor:
// what --info says, and which images it refuses before sending them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bsl_manifest.h"
#include "bsl_protocol.h"
#include "halvex/hex.h"
#include "halvex/query.h"

namespace {

enum class Page { NotRead, Erased, OneKey, TwoKeys, BadSeal };
constexpr uint8_t kKeyA = 0xA1, kKeyB = 0xB2, kKeyC = 0xC3;  // first byte of an id, the rest its index
constexpr uint32_t kFloor = 5;

void PutId(uint8_t* id, uint8_t first) {
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) id[i] = static_cast<uint8_t>(i ? i : first);
}

BoardView Board(Page page) {
  BoardView v;
  v.hasStatus = true;
  std::fill(v.area.begin(), v.area.end(), 0xFF);
  bsl_status_raise_floor(v.area.data(), kFloor);
  std::fill(v.keyPage.begin(), v.keyPage.end(), 0xFF);
  v.hasKeys = page != Page::NotRead;
  if (page == Page::NotRead || page == Page::Erased) return v;
  uint8_t* k = v.keyPage.data();
  PutId(k + BSL_KEYS_FIRST_AT, kKeyA);
  PutId(k + BSL_KEYS_FIRST_AT + BSL_KEY_ENTRY_LEN, kKeyB);
  bsl_keys_seal(k, page == Page::OneKey ? 1 : 2);
  if (page == Page::BadSeal) k[BSL_KEYS_FIRST_AT + 20] ^= 1;  // a key changed after its seal
  return v;
}

// One page of code, then the manifest page when signed (key 0: unsigned).
std::unique_ptr<HexImage> Image(uint8_t key, uint32_t counter) {
  auto image = std::make_unique<HexImage>();
  image->baseAddress = BSL_PARTITION1_START;
  image->pageCount = 1;
  if (key == 0) return image;
  BslManifest m{};
  m.securityCounter = counter;
  m.imageLength = BSL_PAGE_LEN;
  PutId(m.keyId, key);
  bsl_manifest_write(image->bytes + BSL_PAGE_LEN, m);
  image->pageCount = 2;
  return image;
}

struct Case {
  const char* name;
  Page page;
  uint8_t key;  // the image's key, 0: unsigned
  uint32_t counter;
  uint8_t refusal;
  const char* text;  // in BoardText ("" : no policy line)
  const char* json;  // in BoardJson
};

const Case kCases[] = {
    {"no key page read (the reply had no memory)", Page::NotRead, 0, 0, 0, "", ""},
    {"no key: unsigned accepted", Page::Erased, 0, 0, 0, "policy: unsigned images accepted (no key)\n",
     "\"policy\": \"unsigned\", \"keys\": [], \"floor\": 5"},
    {"one key, signed by it at the floor", Page::OneKey, kKeyA, kFloor, 0,
     "policy: signed images only, key id a101020304050607, rollback floor 5\n",
     "\"policy\": \"signed\", \"keys\": [\"a101020304050607\"], \"floor\": 5"},
    {"one key, unsigned image", Page::OneKey, 0, 0, BSL_ERR_UNSIGNED, "signed images only", "\"signed\""},
    {"one key, the other key's image", Page::OneKey, kKeyB, 9, BSL_ERR_UNKNOWN_KEY, "", ""},
    {"two keys, the second's image below the floor", Page::TwoKeys, kKeyB, kFloor - 1, BSL_ERR_BELOW_FLOOR,
     "key id a101020304050607, b201020304050607, rollback floor 5",
     "\"keys\": [\"a101020304050607\", \"b201020304050607\"]"},
    {"two keys, the second's image above the floor", Page::TwoKeys, kKeyB, kFloor + 1, 0, "", ""},
    {"two keys, a third key's image", Page::TwoKeys, kKeyC, 9, BSL_ERR_UNKNOWN_KEY, "", ""},
    {"damaged seal: every new image refused", Page::BadSeal, kKeyA, 9, BSL_ERR_UNKNOWN_KEY,
     "policy: key page DAMAGED (its check or count fails): the start-up stage refuses every new image\n",
     "\"policy\": \"damaged\", \"keys\": [], \"floor\": 5"},
};

TEST(BoardPolicy, KeyPageDecodedAndImagesJudgedAsTheStageWould) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BoardView v = Board(c.page);
    std::string reason;
    EXPECT_EQ(PolicyRefuses(v, *Image(c.key, c.counter), &reason), c.refusal);
    EXPECT_EQ(reason.empty(), c.refusal == 0) << reason;
    const std::string text = BoardText(v), json = BoardJson(v);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
    EXPECT_EQ(text.find("policy:") != std::string::npos, c.page != Page::NotRead) << text;
    EXPECT_EQ(json.find("\"policy\"") != std::string::npos, c.page != Page::NotRead) << json;
  }
}

// The reasons name what the board holds, so the user can tell which key or counter to use.
TEST(BoardPolicy, RefusalReasonsNameTheKeysAndTheFloor) {
  std::string reason;
  PolicyRefuses(Board(Page::TwoKeys), *Image(kKeyC, 9), &reason);
  EXPECT_NE(reason.find("key id c301020304050607"), std::string::npos) << reason;
  EXPECT_NE(reason.find("a101020304050607 and b201020304050607"), std::string::npos) << reason;
  reason.clear();
  PolicyRefuses(Board(Page::OneKey), *Image(kKeyA, 2), &reason);
  EXPECT_NE(reason.find("security counter 2 is below the board's rollback floor 5"), std::string::npos) << reason;
}

}  // namespace
