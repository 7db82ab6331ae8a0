// Power-loss and link-fault sweeps (sweep.h): the same update cut at every
// flash operation, at instants around the commit, and with one damaged byte
// at every kind of block. Split into chunks so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "halvex/errors.h"
#include "sweep.h"

namespace systest {
namespace {

constexpr unsigned kChunks = kSweepChunks;

// A starting point and its clean run, made once per process and only when a
// test of this process needs it. Index: start + kSweepStarts under the other
// reading of the ROM's program routine (it always erases first).
struct Prepared {
  SweepStart start;
  CleanRun clean;
  std::string error;
};

const Prepared& Prepare(int which, bool alwaysErase = false) {
  static Prepared p[2 * kSweepStarts];
  static std::once_flag once[2 * kSweepStarts];
  const int i = which + (alwaysErase ? kSweepStarts : 0);
  std::call_once(once[i], [i, which, alwaysErase] {
    Prepared& q = p[i];
    if (MakeStart(which, q.start, q.error, alwaysErase)) Clean(q.start, q.clean, q.error);
  });
  return p[i];
}

std::string Describe(const SweepOutcome& o) {
  std::ostringstream s;
  s << "host result " << o.result << " (" << (o.result ? GetErrorText(o.result) : "success") << "), started "
    << o.started << ": " << o.why;
  return s.str();
}

struct Chunk {
  int start;  // MakeStart's index
  bool alwaysErase;
  unsigned chunk;
  friend void PrintTo(const Chunk& c, std::ostream* os) {
    *os << "start " << c.start << (c.alwaysErase ? " (always erases)" : "") << ", chunk " << c.chunk;
  }
};

// The tears a cut status write is tried with (bytes of the page done), besides
// the chip's default: none, the first byte (the status byte alone), a record,
// all but the seal, all but the last byte.
constexpr int kStatusTears[] = {0, 1, 36, 244, 255};

class PowerCutAtEveryFlashOp : public testing::TestWithParam<Chunk> {};

TEST_P(PowerCutAtEveryFlashOp, OldOrNewRunsAndARetryLands) {
  const Chunk c = GetParam();
  const Prepared& p = Prepare(c.start, c.alwaysErase);
  ASSERT_TRUE(p.error.empty()) << p.error;
  const SweepStart& start = p.start;
  const CleanRun& clean = p.clean;
  ASSERT_GT(clean.ops, 2u);
  if (!c.alwaysErase && start.confirms) {
    ASSERT_EQ(clean.confirmOps, 1u) << "the confirm programs a page the commit left erased (no erase step)";
  }
  SweepRecorder record(start.name, c.chunk);
  unsigned n = 0;
  for (uint64_t k = 1; k <= clean.allOps(); ++k) {
    const bool status = std::count(clean.statusOps.begin(), clean.statusOps.end(), k) != 0;
    // Every operation with the default tear; a status write also with each tear and a
    // second cut in the power-up that follows.
    std::vector<std::pair<int, bool>> variants = {{-1, false}};
    if (status) {
      for (int tear : kStatusTears) variants.push_back({tear, false});
      variants.push_back({-1, true});
      variants.push_back({1, true});
    }
    for (const auto& [tear, second] : variants) {
      if (n++ % kChunks != c.chunk) continue;
      const SweepOutcome o = CutAtOp(start, k, tear, second);
      record.add(tear >= 0 || second, o);
      EXPECT_TRUE(o.good()) << start.name << ", cut at flash operation " << k << " of " << clean.allOps()
                            << (k > clean.ops ? " (the confirm after the restart)" : "")
                            << (status ? " (a status write)" : "") << ", tear " << tear
                            << (second ? ", and the next one in the power-up" : "") << ": " << Describe(o);
    }
  }
  record.done();
}

const char* const kStartNames[kSweepStarts] = {"SmallOverErased",   "FullOverFull",       "OneAfterTwo",
                                               "RevertTwoAfterOne", "RevertOneAfterTwo",  "ClassicTwoAfterOne",
                                               "SignedOneAfterTwo", "SignedTwoAfterOne"};

std::vector<Chunk> Chunks() {
  std::vector<Chunk> v;
  for (bool alwaysErase : {false, true})
    for (int s = 0; s < kSweepStarts; ++s) {
      if (alwaysErase && SweptOnce(s)) continue;
      for (unsigned c = 0; c < kChunks; ++c) v.push_back({s, alwaysErase, c});
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(System, PowerCutAtEveryFlashOp, testing::ValuesIn(Chunks()),
                         [](const testing::TestParamInfo<Chunk>& i) {
                           return std::string(kStartNames[i.param.start]) + (i.param.alwaysErase ? "AlwaysErasing" : "") +
                                  "_" + std::to_string(i.param.chunk);
                         });

// Instants around the commit: before and after the status page write starts,
// inside it, and in the window between its end and the host's reply; then
// around the new image's confirm write after its restart.
TEST(PowerCutAroundTheCommit, OldOrNewRunsAndTheHostIsHonest) {
  const Prepared& p = Prepare(0);
  ASSERT_TRUE(p.error.empty()) << p.error;
  const SweepStart& start = p.start;
  const CleanRun& c = p.clean;
  const Ps us = kPsPerUs;
  const Ps len = c.commitEnd - c.commitStart;
  const std::vector<Ps> at = {c.commitStart - 20000 * us, c.commitStart - 2000 * us, c.commitStart - 200 * us,
                              c.commitStart - 20 * us,    c.commitStart + len / 4,   c.commitStart + len / 2,
                              c.commitEnd - 10 * us,      c.commitEnd + 10 * us,     c.commitEnd + 80 * us,
                              c.commitEnd + 200 * us,     c.commitEnd + 1000 * us,   c.commitEnd + 5000 * us,
                              c.confirmStart - 20 * us,   c.confirmStart + (c.confirmEnd - c.confirmStart) / 2,
                              c.confirmEnd + 10 * us};
  for (Ps t : at) {
    const SweepOutcome o = CutAtInstant(start, t);
    ASSERT_GT(c.confirmStart, c.commitEnd);
    EXPECT_TRUE(o.good()) << "cut at commit start " << (double(t) - double(c.commitStart)) / double(us)
                          << " us: " << Describe(o);
  }
}

// One fault on the PC line in each kind of block: the select header, the
// program header, a page's first and second frame, the end block. Indices
// count PC->gateway bytes from the start byte (index 0).
struct LinkFault {
  friend void PrintTo(const LinkFault& f, std::ostream* os) { *os << f.name; }
  const char* name;
  uint64_t index;  // first byte the fault touches
  twin::bench::PcFault::Action action;
  uint8_t mask;  // Corrupt
  bool twoFlips;  // a second flip of the same bit 8 bytes later (the frame XOR cannot see both)
};

constexpr uint64_t kSelect = 1, kProgram = 17, kPage0 = 33, kFrame2 = kPage0 + 136;

class LinkFaults : public testing::TestWithParam<LinkFault> {};

TEST_P(LinkFaults, OldOrNewRunsAndARetryLands) {
  const Prepared& p = Prepare(0);
  ASSERT_TRUE(p.error.empty()) << p.error;
  const SweepStart& start = p.start;
  const LinkFault f = GetParam();
  // The end block follows the last page.
  uint32_t pages = 0;
  std::vector<uint8_t> unused;
  std::string error;
  ASSERT_TRUE(ExpectedPartition(start.hex, 2, unused, pages, error)) << error;
  const uint64_t eot = kPage0 + 272ull * pages;
  const uint64_t index = f.index == ~0ull ? eot + 3 : f.index;
  bool done = false;
  const SweepOutcome o = WithPcFault(start, [&, index](bool toGateway, uint64_t i, uint8_t) {
    twin::bench::PcFault out;
    if (!toGateway || done) return out;
    if (i == index || (f.twoFlips && i == index + 8)) {
      out.action = f.action;
      out.xorMask = f.mask;
      out.delay = 30 * kPsPerMs;
      if (i == index + 8 || !f.twoFlips) done = true;
    }
    return out;
  });
  EXPECT_TRUE(o.good()) << f.name << ": " << Describe(o);
  if (f.twoFlips) {
    EXPECT_NE(o.result, 0u) << f.name << ": a corrupt image was reported as written";
  }
}

using A = twin::bench::PcFault;
const LinkFault kLinkFaults[] = {
    {"SelectDropped", kSelect + 3, A::Drop, 0, false},
    {"SelectCorrupt", kSelect + 15, A::Corrupt, 0x01, false},
    {"SelectDelayed", kSelect + 8, A::Delay, 0, false},
    {"ProgramHeaderDropped", kProgram + 5, A::Drop, 0, false},
    {"ProgramHeaderLengthFlipped", kProgram + 7, A::Corrupt, 0x01, false},
    {"ProgramHeaderDelayed", kProgram + 12, A::Delay, 0, false},
    {"Frame1Dropped", kPage0 + 40, A::Drop, 0, false},
    {"Frame1TwoSameBitFlips", kPage0 + 40, A::Corrupt, 0x04, true},
    {"Frame1Delayed", kPage0 + 100, A::Delay, 0, false},
    {"Frame2Dropped", kFrame2 + 40, A::Drop, 0, false},
    {"Frame2TwoSameBitFlips", kFrame2 + 20, A::Corrupt, 0x80, true},
    {"Frame2Delayed", kFrame2 + 135, A::Delay, 0, false},
    {"LaterPageTwoSameBitFlips", kPage0 + 272 * 3 + 60, A::Corrupt, 0x10, true},
    {"EndBlockDropped", ~0ull, A::Drop, 0, false},
    {"EndBlockCorrupt", ~0ull, A::Corrupt, 0x02, false},
    {"EndBlockDelayed", ~0ull, A::Delay, 0, false},
};

INSTANTIATE_TEST_SUITE_P(System, LinkFaults, testing::ValuesIn(kLinkFaults),
                         [](const testing::TestParamInfo<LinkFault>& i) { return std::string(i.param.name); });


// Alternating updates with random faults on one pair of boards (the
// optimised build runs the soak chunks; 4 x 25 updates).
class Soaks : public testing::TestWithParam<unsigned> {};

TEST_P(Soaks, EveryUpdateLandsOrLeavesTheLastImageRunning) {
  const SoakResult r = Soak(2000 + GetParam(), 25);
  EXPECT_EQ(r.bad, 0u) << r.firstBad;
  EXPECT_EQ(r.updates, 25u);
}

INSTANTIATE_TEST_SUITE_P(System, Soaks, testing::Values(0u, 1u, 2u, 3u));

}  // namespace
}  // namespace systest
