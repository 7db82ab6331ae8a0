// The GDB server's packet layer: what a byte stream from GDB turns into, and
// what the server puts on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb_rig.h"
#include "twin/gdb/packet.h"
#include "twin/gdb/server.h"

namespace {

using twin::gdb::PacketReader;
using Event = PacketReader::Event;

// Feeds everything; lists the events (None left out) and the payloads.
std::string run(const std::string& bytes, std::vector<std::string>* payloads = nullptr) {
  PacketReader r;
  std::string events;
  for (char c : bytes) {
    switch (r.feed(static_cast<uint8_t>(c))) {
      case Event::None: break;
      case Event::Packet:
        events += 'P';
        if (payloads) payloads->push_back(r.payload());
        break;
      case Event::Interrupt: events += 'I'; break;
      case Event::Ack: events += '+'; break;
      case Event::Nak: events += '-'; break;
      case Event::Bad: events += 'B'; break;
    }
  }
  return events;
}

TEST(GdbPackets, ReaderTable) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* events;
    std::vector<std::string> payloads;
  };
  const std::string big(PacketReader::kMaxPayload + 1, 'a');
  const std::string bigSum = twin::gdb::encodePacket(big).substr(big.size() + 1);  // "#cc"
  const std::vector<Case> cases = {
      {"a plain packet", "$g#67", "P", {"g"}},
      {"checksum digits in upper case", "$m0,4#FD", "P", {"m0,4"}},
      {"acks, naks and noise between packets", "+x-\r\n$?#3f+", "+-P+", {"?"}},
      {"Ctrl-C outside a packet", std::string("\x03", 1) + "$c#63", "IP", {"c"}},
      {"0x03 inside a packet is data", std::string("$X0,1:\x03#", 8) + "22", "P", {std::string("X0,1:\x03", 6)}},
      {"escaped '#', '$', '}' and '*'", "$X0,4:}\x03}\x04}]}\x0a#84", "P", {"X0,4:#$}*"}},
      {"wrong checksum", "$g#68", "B", {}},
      {"checksum not hexadecimal", "$g#6z", "B", {}},
      {"recovers after a bad packet", "$g#00$g#67", "BP", {"g"}},
      {"a packet restarted before its end", "$m0,$g#67", "BP", {"g"}},
      {"empty packet", "$#00", "P", {""}},
      {"too long, refused whole", "$" + big + bigSum + "$g#67", "BP", {"g"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> payloads;
    EXPECT_EQ(run(c.bytes, &payloads), c.events) << c.what;
    EXPECT_EQ(payloads, c.payloads) << c.what;
  }
}

TEST(GdbPackets, EncoderEscapesWhatTheReaderUnescapes) {
  EXPECT_EQ(twin::gdb::encodePacket("OK"), "$OK#9a");
  EXPECT_EQ(twin::gdb::encodePacket(""), "$#00");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string wire = twin::gdb::encodePacket(all);
  EXPECT_EQ(wire.find('$', 1), std::string::npos);
  EXPECT_EQ(wire.find('#'), wire.size() - 3) << "no bare '#' before the checksum";
  std::vector<std::string> payloads;
  EXPECT_EQ(run(wire, &payloads), "P");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], all);
}

TEST(GdbPackets, HexHelpers) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(twin::gdb::fromHex("00fFa5", b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0x00, 0xFF, 0xA5}));
  EXPECT_EQ(twin::gdb::toHex(b.data(), b.size()), "00ffa5");
  for (const char* bad : {"0", "0g", "x0"}) EXPECT_FALSE(twin::gdb::fromHex(bad, b)) << bad;
  size_t pos = 0;
  uint64_t v;
  EXPECT_TRUE(twin::gdb::parseHex("20000800,4", pos, v));
  EXPECT_EQ(v, 0x20000800u);
  EXPECT_EQ(pos, 8u);
  pos = 0;
  EXPECT_FALSE(twin::gdb::parseHex(",4", pos, v));
  pos = 0;
  EXPECT_FALSE(twin::gdb::parseHex("11112222333344445", pos, v)) << "more than 64 bits";
}

TEST(GdbPackets, MemoryMapMarksFlashWithItsBlockSize) {
  using twin::gdb::MemoryArea;
  std::string x = twin::gdb::memoryMapXml({{MemoryArea::Type::Flash, 0x10001000, 0x31000, 256},
                                           {MemoryArea::Type::Ram, 0x20000000, 0x4000}});
  EXPECT_NE(x.find("<memory type=\"flash\" start=\"0x10001000\" length=\"0x31000\">"), std::string::npos) << x;
  EXPECT_NE(x.find("<property name=\"blocksize\">0x100</property>"), std::string::npos) << x;
  EXPECT_NE(x.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x4000\"/>"), std::string::npos) << x;
}

// Every address range a packet names is checked in 64 bits: one that passes
// the top of the 4 GB space is refused, not wrapped round to 0; a read that
// gets only part of its range is refused whole.
TEST(GdbServer, AddressRangesAreRefusedPastTheTopAndReadsAreWholeOrNothing) {
  struct Case {
    const char* what;
    std::string packet, reply;
  };
  const std::vector<Case> cases = {
      {"a watchpoint whose range passes 4 GB", "Z2,fff00000,300000", "E01"},
      {"an access watchpoint ending at 4 GB exactly", "Z4,fffff000,1000", "OK"},
      {"a watchpoint length beyond 32 bits", "Z2,0,100000000", "E01"},
      {"a read past 4 GB", "mfffffffc,8", "E01"},
      {"a read ending at 4 GB exactly (unmapped)", "mfffffffc,4", "E01"},
      {"a read beyond 32 bits of address", "m100000000,4", "E01"},
      {"a read of the last SRAM word", "m20003ffc,4", "00000000"},
      {"a read running off the end of SRAM", "m20003ffc,8", "E01"},
      {"a read that starts unmapped", "m20004000,4", "E01"},
      {"a write past 4 GB", "Mfffffffe,4:01020304", "E01"},
      {"a binary write past 4 GB", "Xffffffff,2:ab", "E01"},
      {"a write running off the end of SRAM", "M20003ffe,4:01020304", "E01"},
      {"a breakpoint at the top", "Z1,fffffffe,2", "OK"},
      {"a flash erase past 4 GB", "vFlashErase:fffff000,2000", "E01"},
      {"a flash write past 4 GB", "vFlashWrite:ffffffff:ab", "E01"},
      {"a flash erase the target refuses", "vFlashErase:20000000,100", "E01"},
      {"a flash erase of the target's flash", "vFlashErase:08000000,100", "OK"},
  };
  for (const Case& c : cases) {
    twin::gdb::rig::Rig rig;
    EXPECT_EQ(rig.packet(c.packet), c.reply) << c.what << ": " << c.packet;
  }
}

// What crashed the server once: a watchpoint past 4 GB, then any access.
TEST(GdbServer, WatchpointPastTheTopThenAReadKeepsServing) {
  twin::gdb::rig::Rig rig;
  rig.packet("Z2,fff00000,300000");
  EXPECT_EQ(rig.packet("m0,4"), "00400020");
  EXPECT_EQ(rig.packet("c").substr(0, 3), "T02") << "the program runs on";
}

// GDB's memory writes and breakpoints into a loop the core runs translated:
// the next continue runs the code as written, stops at the breakpoint, and
// agrees with the same session on the interpreter.
TEST(GdbServer, WritesAndBreakpointsReachTranslatedCode) {
  struct Step {
    const char* packet;
    bool checkReply;  // stop replies name the thread and registers: the first bytes only
    const char* reply;
  };
  // 0x20000800: ADDS r0, #1; SUBS r7, #1; BNE 0x20000800; B .
  const std::vector<Step> steps = {
      {"M20000800,8:0130013ffcd1fee7", true, "OK"},
      {"P7=00001000", true, "OK"},           // r7 = 0x100000 passes
      {"Pf=00080020", true, "OK"},           // pc = 0x20000800
      {"c", false, "T02"},                   // a slice of 20000 cycles: hot, translated
      {"p0", true, "a00f0000"},              // 4000 passes of 5 cycles
      {"M20000800,2:0230", true, "OK"},      // ADDS r0, #2 over the first instruction
      {"c", false, "T02"},
      {"p0", true, "e02e0000"},              // + 2 * 4000
      {"Z0,20000802,2", true, "OK"},         // a soft breakpoint on SUBS
      {"c", false, "T05"},
      {"pf", true, "02080020"},
      {"z0,20000802,2", true, "OK"},
      {"c", false, "T02"},
      {"p0", false, nullptr},
      {"Z1,20000804,2", true, "OK"},         // a hardware breakpoint on BNE
      {"c", false, "T05"},
      {"pf", true, "04080020"},
  };
  std::vector<std::string> replies[2];
  uint64_t blocks = 0;
  for (int translate = 0; translate < 2; ++translate) {
    twin::gdb::rig::Rig rig;
    rig.cpu().setTranslation(translate != 0);
    for (const Step& st : steps) {
      std::string r = rig.packet(st.packet);
      if (st.checkReply) {
        EXPECT_EQ(r, st.reply) << st.packet;
      } else if (st.reply) {
        EXPECT_EQ(r.substr(0, 3), st.reply) << st.packet;
      }
      replies[translate].push_back(r);
    }
    if (translate) blocks = rig.cpu().translatedBlocks();
  }
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_GE(blocks, 2u) << "the loop ran translated, then translated anew after the write";
}

}  // namespace
