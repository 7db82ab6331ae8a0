#include "twin/bench/bench.h"

#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "twin/bench/areas.h"
#include "twin/xmc1300/pins.h"

namespace twin::bench {
namespace {
int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
uint32_t speedToBaud(speed_t s) {
  switch (s) {
    case B50: return 50; case B75: return 75; case B110: return 110; case B134: return 134; case B150: return 150;
    case B200: return 200; case B300: return 300; case B600: return 600; case B1200: return 1200;
    case B1800: return 1800; case B2400: return 2400; case B4800: return 4800; case B9600: return 9600;
    case B19200: return 19200; case B38400: return 38400; case B57600: return 57600; case B115200: return 115200;
    case B230400: return 230400; case B460800: return 460800; case B921600: return 921600;
    default: return 0;
  }
}
}  // namespace

// ---------------------------------------------------------------- links

class Bench::GatewayUartLink : public xmc1300::UsicLink {
 public:
  explicit GatewayUartLink(Bench& b) : b_(b) {}
  void uartTx(xmc1300::UsicChannel& ch, Ps end, uint16_t data) override {
    if (!xmc1300::uartDrivesTx(b_.gateway(), ch)) return;  // TX pin not switched to the UART
    Ps bit = ch.bitTimePs();
    b_.gatewayToPc(uint8_t(data), end - bit * ch.uartCharBits(), end, bit);
  }

 private:
  Bench& b_;
};

// ---------------------------------------------------------------- bench

Bench::Bench(BenchOptions options) : options_(options), pcBaud_(options.pcBaud) {
  using Mode = BenchOptions::Mode;
  if (options_.mode != Mode::TargetOnly) gateway_ = std::make_unique<Chip>("gateway", options_.gatewayParams);
  if (options_.mode != Mode::GatewayOnly) target_ = std::make_unique<Chip>("target", options_.targetParams);
  for (Chip* c : {gateway_.get(), target_.get()}) {
    if (!c) continue;
    c->setFastForward(options_.fastForward);
    if (options_.diagToStderr) {
      std::string n = c->name();
      c->diag().sink = [n](const std::string& m) { std::fprintf(stderr, "xmc-twin: %s: %s\n", n.c_str(), m.c_str()); };
    }
  }
  if (target_) {
    target_->vadc().setInput(options_.adc, 0);
    target_->onPowerCut = [this](const xmc1300::PowerCut& cut) {
      powerCuts_.push_back(cut);
      if (restoreAfterCut_ > 0) target_->schedule(cut.at + restoreAfterCut_, [this] { target_->powerOn(); });
      if (onPowerCut) onPowerCut(cut);
      // The trace up to a cut is worth keeping even if the bench dies next.
      if (vcdFile_) vcdCutPending_ = true;
    };
  }
  wire();
}

Bench::~Bench() {
  if (vcdFile_) {
    flushVcdUpTo(now_);  // no PC byte can come any more
    std::fclose(vcdFile_);
  }
  if (ptyMaster_ >= 0) close(ptyMaster_);
  if (ptySlave_ >= 0) close(ptySlave_);
}

void Bench::wire() {
  // SPI: the gateway's channel or the scripted master, to the target's
  // channel or the scripted slave; a double runs on the clock of the chip it
  // faces.
  slave_.runOn(gateway_.get());
  master_.runOn(target_.get());
  xmc1300::SpiMasterEnd& m = gateway_ ? static_cast<xmc1300::SpiMasterEnd&>(gateway_->usic(0)) : master_;
  xmc1300::SpiSlaveEnd& s = target_ ? static_cast<xmc1300::SpiSlaveEnd&>(target_->usic(0)) : slave_;
  spi_.connect(m, s);
  spi_.observe({[this](const xmc1300::SpiFrame& f) {
                  spiLogIndex_ = log_.size();
                  log_.push_back(LogEntry{f.start, f.end, LogEntry::SpiFrame, uint8_t(f.mosi), 0xFF, false});
                },
                [this](const xmc1300::SpiFrame&, uint32_t miso) { log_[spiLogIndex_].miso = uint8_t(miso); }});
  // Both chips' scopes show the lines (a chip that is not there has none).
  spi_.observe({[this](const xmc1300::SpiFrame& f) {
                  for (auto& c : vcdSpi_) {
                    vcd(c[0], uint32_t(f.select), f.start);
                    vcd(c[1], f.mosi & 0xFF, f.start);
                  }
                },
                [this](const xmc1300::SpiFrame& f, uint32_t miso) {
                  for (auto& c : vcdSpi_) {
                    vcd(c[2], miso & 0xFF, f.end);
                    vcd(c[0], 1, f.end);
                  }
                }});
  if (gateway_) {
    uartLink_ = std::make_unique<GatewayUartLink>(*this);
    gateway_->usic(1).setLink(uartLink_.get());
  }
}

bool Bench::loadImage(Chip& chip, const xmc1300::HexImage& image, std::string& error) {
  for (const auto& [addr, data] : image.segments) {
    if (addr < xmc1300::kFlashBase || addr + data.size() > chip.flashEnd()) {
      char b[160];
      std::snprintf(b, sizeof b, "image data at 0x%08X..0x%08zX lies outside the %s's flash (0x%08X..0x%08X)", addr,
                    size_t(addr + data.size()), chip.name().c_str(), xmc1300::kFlashBase, chip.flashEnd());
      error = b;
      return false;
    }
  }
  for (const auto& [addr, data] : image.segments) chip.loadFlash(addr, data.data(), data.size());
  return true;
}

bool Bench::loadHex(Chip& chip, const std::string& path, std::string& error) {
  xmc1300::HexImage img;
  if (!xmc1300::readIntelHexFile(path, img, error)) return false;
  if (!loadImage(chip, img, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

void Bench::powerOn() {
  for (Chip* c : {gateway_.get(), target_.get()})
    if (c) c->powerOn();
}

void Bench::runUntil(Ps t) {
  startMaster();
  while (now_ < t && !debugStopped_) {
    if (haltRequest_.load(std::memory_order_relaxed)) {
      haltRequest_.store(false, std::memory_order_relaxed);
      debugStopped_ = true;
      break;
    }
    if (targetOwes_) {
      // The target stopped for a debugger short of where the gateway got: it
      // gets there before the gateway runs on (a frame the gateway started
      // needs the target's reply at its start).
      if (!target_->runUntil(targetOwes_) && target_->debugHalted()) {
        now_ = std::max(now_, std::min(targetOwes_, target_->now()));
        debugStopped_ = true;
        break;
      }
      now_ = std::max(now_, std::min(targetOwes_, t));
      targetOwes_ = 0;
      continue;
    }
    Ps end = std::min(t, now_ + options_.quantum);
    Ps reached = end;
    // A yield means the gateway started an SPI frame; the target must reach
    // that instant before the gateway runs on to the frame's end. The
    // gateway stops only between instructions, so the store that started
    // the frame may have ended past `end`: follow the gateway there rather
    // than stopping the target short of the frame and losing its reply.
    // A debugger's stop of the gateway is taken the same way: the target
    // comes along to it.
    if (gateway_ && !gateway_->runUntil(end)) {
      reached = std::max(now_, gateway_->now());
      if (gateway_->debugHalted()) debugStopped_ = true;
    }
    if (target_ && !target_->runUntil(reached) && target_->debugHalted()) {
      // The gateway may be ahead of a target that stopped on the way; it waits
      // there (it only hears the target at frame starts, where it yields).
      if (target_->now() < reached) targetOwes_ = reached;
      reached = std::max(now_, std::min(reached, target_->now()));
      debugStopped_ = true;
    }
    // The bench's clock stops at t exactly (PC bytes written next start at
    // now()); a chip may be a few cycles ahead of it.
    now_ = std::min(reached, t);
    if (vcdImage_ >= 0) sampleImage();
    if (vcdFile_ && (vcdCutPending_ || now_ >= vcdFlushedTo_ + 1000 * kPsPerMs)) flushVcd();
  }
}

twin::core::StopReason Bench::debugStep(Chip& chip) {
  twin::core::StopReason r = chip.step();
  // A step of the gateway may start an SPI frame: the target comes along, as
  // in a round.
  if (&chip == gateway_.get() && target_) {
    Ps to = std::max(targetOwes_, gateway_->now());
    if (target_->now() < to) {
      if (!target_->runUntil(to) && target_->debugHalted() && target_->now() < to) targetOwes_ = to;
      else targetOwes_ = 0;
    }
  }
  return r;
}

void Bench::resumeFromDebug() {
  debugStopped_ = false;
  haltRequest_.store(false, std::memory_order_relaxed);
  if (wallStartNs_ >= 0) {
    wallStartNs_ = wallNs();
    wallStartPs_ = now_;
  }
}

bool Bench::runUntil(const std::function<bool()>& pred, Ps timeout, Ps step) {
  Ps limit = now_ + timeout;
  while (!pred()) {
    if (now_ >= limit || debugStopped_) return false;
    runUntil(std::min(limit, now_ + step));
  }
  return true;
}

// ---------------------------------------------------------------- PC link

uint8_t Bench::sampleUart(uint8_t byte, Ps txBit, Ps rxBit, bool& frameError, bool& garbled) const {
  frameError = garbled = false;
  if (txBit == 0 || rxBit == 0) {
    garbled = true;
    frameError = true;
    return 0xFF;
  }
  double ratio = double(rxBit) / double(txBit);
  if (std::fabs(ratio - 1.0) <= options_.baudTolerance) return byte;
  // The receiver syncs on the start edge (up to 1/16 bit late) and takes
  // the majority of three samples at 7/16, 8/16 and 9/16 of each of its bit
  // times; a sample falls into whichever transmitted bit is on the line then
  // (after the stop bit the line idles high).
  auto at = [&](double rxBits) {
    unsigned j = unsigned(rxBits * ratio);
    if (j == 0) return 0;
    if (j <= 8) return (byte >> (j - 1)) & 1;
    return 1;
  };
  auto level = [&](unsigned k) {
    int ones = at(k + 8.0 / 16) + at(k + 9.0 / 16) + at(k + 10.0 / 16);
    return ones >= 2 ? 1 : 0;
  };
  uint8_t v = 0;
  for (unsigned k = 1; k <= 8; ++k) v |= uint8_t(level(k) << (k - 1));
  frameError = level(9) == 0;
  garbled = v != byte || frameError;
  return v;
}

void Bench::pcWrite(const std::vector<uint8_t>& bytes) { pcEnter(bytes, now_); }

void Bench::pcEnter(const std::vector<uint8_t>& bytes, Ps at) {
  if (!gateway_) return;
  Ps bit = Ps(std::llround(1e12 / double(pcBaud_)));
  for (uint8_t b : bytes) {
    uint64_t idx = pcTxIndex_++;
    Ps start = std::max(at, pcLineFree_);
    // The gateway hears a byte at its end, which must not lie in its past (a
    // pty bench runs up to a character ahead; the PC may just have slowed
    // its line down).
    const Ps heard = gateway_->now() + 1;
    if (start + 10 * bit < heard) start = heard - 10 * bit;
    if (pcFault) {
      PcFault f = pcFault(true, idx, b);
      if (f.action == PcFault::Drop) continue;
      if (f.action == PcFault::Corrupt) b ^= f.xorMask;
      if (f.action == PcFault::Delay) start += f.delay;
    }
    Ps end = start + 10 * bit;
    pcLineFree_ = end;
    lineActiveAt_ = std::max(lineActiveAt_, end);
    vcd(vcdUart_[1], b, start);
    gateway_->schedule(end, [this, b, end] { pcToGateway(b, end); });
  }
}

void Bench::pcToGateway(uint8_t byte, Ps end) {
  Chip& gw = *gateway_;
  auto& ch = gw.usic(1);
  Ps pcBit = Ps(std::llround(1e12 / double(pcBaud_)));
  bool fe = false, garbled = false;
  uint8_t v = sampleUart(byte, pcBit, ch.bitTimePs(), fe, garbled);
  log_.push_back(LogEntry{end - 10 * pcBit, end, LogEntry::PcToGateway, v, 0, garbled});
  int in = xmc1300::uartHears(gw, ch, v);
  if (in >= 0) ch.uartReceive(uint8_t(in), fe, end);
}

void Bench::gatewayToPc(uint8_t byte, Ps start, Ps end, Ps gatewayBit) {
  uint64_t idx = pcRxIndex_++;
  if (pcFault) {
    PcFault f = pcFault(false, idx, byte);
    if (f.action == PcFault::Drop) return;
    if (f.action == PcFault::Corrupt) byte ^= f.xorMask;
    // Delay on this direction: the byte is late; modelled as delivered later.
    if (f.action == PcFault::Delay) {
      gateway_->schedule(end + f.delay, [this, byte, start, end, gatewayBit, f] {
        bool fe, g;
        Ps pcBit = Ps(std::llround(1e12 / double(pcBaud_)));
        uint8_t v = sampleUart(byte, gatewayBit, pcBit, fe, g);
        log_.push_back(LogEntry{start + f.delay, end + f.delay, LogEntry::GatewayToPc, v, 0, g});
        pcRx_.push_back(v);
        if (ptyMaster_ >= 0) ptyOut_.push_back({end + f.delay, v});
      });
      return;
    }
  }
  bool fe, garbled;
  Ps pcBit = Ps(std::llround(1e12 / double(pcBaud_)));
  uint8_t v = sampleUart(byte, gatewayBit, pcBit, fe, garbled);
  log_.push_back(LogEntry{start, end, LogEntry::GatewayToPc, v, 0, garbled});
  vcd(vcdUart_[0], byte, start);
  pcRx_.push_back(v);
  lineActiveAt_ = std::max(lineActiveAt_, end);
  if (ptyMaster_ >= 0) ptyOut_.push_back({end, v});
}

std::vector<uint8_t> Bench::pcRead() {
  std::vector<uint8_t> out(pcRx_.begin(), pcRx_.end());
  pcRx_.clear();
  return out;
}

bool Bench::pcReadBytes(size_t n, std::vector<uint8_t>& out, Ps timeout) {
  bool ok = runUntil([&] { return pcRx_.size() >= n; }, timeout, 50 * kPsPerUs);
  size_t k = std::min(n, pcRx_.size());
  out.assign(pcRx_.begin(), pcRx_.begin() + long(k));
  pcRx_.erase(pcRx_.begin(), pcRx_.begin() + long(k));
  return ok;
}

// ---------------------------------------------------------------- scripted master

void Bench::startMaster() {
  if (gateway_ || !target_) return;
  master_.start(now_);
}

// ---------------------------------------------------------------- observability

void Bench::setAdc(uint16_t value) {
  if (target_) target_->vadc().setInput(value, target_->now());
}

std::string Bench::imageAt(uint32_t pc) {
  if (pc < xmc1300::kRomBase + xmc1300::kRomSize) return "ROM";
  if (const Area* a = targetAreaAt(pc)) {
    switch (a->id) {
      case AreaId::StartupStage: return "boot";
      case AreaId::Partition1:
      case AreaId::Partition2: return a->name;
      case AreaId::Sram:
      case AreaId::Veneers:
      case AreaId::FlasherRun: return "SRAM";
      default: return "flash";
    }
  }
  if (pc >= xmc1300::kFlashBase && pc < xmc1300::kFlashBase + 0x40000) return "flash";
  return "?";
}

std::string Bench::imageOf(const Chip& chip) {
  uint32_t pc = chip.cpu().reg(15);
  // The veneers (LDR r0; BX r0 per exception) use no stack: the exception
  // frame's return address is at SP + 24.
  if (targetArea(AreaId::Veneers).contains(pc) && chip.cpu().ipsr() != 0) {
    uint32_t interrupted = 0;
    if (chip.peek32(chip.cpu().reg(13) + 24, interrupted)) pc = interrupted;
  }
  return imageAt(pc);
}

std::string Bench::statusLine() {
  char b[256];
  std::string s;
  std::snprintf(b, sizeof b, "t=%.6fs", double(now_) / 1e12);
  s = b;
  auto chipState = [this](Chip& c) {
    switch (c.state()) {
      case Chip::State::Running: {
        std::string where = imageOf(c);
        // the gateway has one image in flash, no partitions
        if (&c == gateway_.get() && where != "ROM" && where != "SRAM") where = "flash";
        return where;
      }
      case Chip::State::Exited: return std::string("exited");
      case Chip::State::LockedUp: return std::string("LOCKED UP");
      case Chip::State::Off: return std::string("power off");
    }
    return std::string("?");
  };
  if (gateway_) s += " gateway:" + chipState(*gateway_) + " gwLED " + std::to_string(gateway_->port(0).level(0));
  if (target_) {
    s += " target:" + chipState(*target_) + " LEDs ";
    for (unsigned p : {0u, 1u, 6u, 7u, 8u, 9u}) s += char('0' + target_->port(0).level(p));
  }
  unsigned pcIn = 0, pcOut = 0, spi = 0;
  for (const auto& e : log_) {
    pcIn += e.kind == LogEntry::PcToGateway;
    pcOut += e.kind == LogEntry::GatewayToPc;
    spi += e.kind == LogEntry::SpiFrame;
  }
  std::snprintf(b, sizeof b, " pc>gw %u gw>pc %u spi %u", pcIn, pcOut, spi);
  s += b;
  unsigned g = emulatorGaps(), f = firmwareErrors();
  if (g || f) s += " GAPS " + std::to_string(g) + " FWERR " + std::to_string(f);
  return s;
}

void Bench::enableVcd() {
  if (vcdOn_) return;
  vcdOn_ = true;
  Chip* chips[2] = {gateway_.get(), target_.get()};
  const char* scopes[2] = {"gateway", "target"};
  for (int c = 0; c < 2; ++c) {
    if (!chips[c]) continue;
    for (unsigned port = 0; port < 2; ++port) {
      unsigned n = port == 0 ? 10 : 4;
      int first = int(vcdSignals_.size());
      for (unsigned pin = 0; pin < n; ++pin)
        vcdSignals_.push_back({scopes[c], "P" + std::to_string(port) + "_" + std::to_string(pin), 1,
                               uint32_t(chips[c]->port(port).level(pin))});
      chips[c]->port(port).onChange = [this, first, n](unsigned pin, int level, Ps t) {
        if (pin < n) vcd(first + int(pin), uint32_t(level), t);
      };
    }
    vcdSpi_[c][0] = int(vcdSignals_.size());
    vcdSignals_.push_back({scopes[c], "spi_sel", 1, 1});
    vcdSignals_.push_back({scopes[c], "spi_mosi", 8, 0});
    vcdSignals_.push_back({scopes[c], "spi_miso", 8, 0});
    vcdSpi_[c][1] = vcdSpi_[c][0] + 1;
    vcdSpi_[c][2] = vcdSpi_[c][0] + 2;
    if (c == 0) {
      vcdUart_[0] = int(vcdSignals_.size());
      vcdSignals_.push_back({scopes[c], "uart_tx", 8, 0});
      vcdUart_[1] = int(vcdSignals_.size());
      vcdSignals_.push_back({scopes[c], "uart_rx", 8, 0});
    }
  }
  if (target_) {
    vcdImage_ = int(vcdSignals_.size());
    // A chip is built running its boot ROM (powerOn() starts it there again).
    imageNow_ = target_->state() == Chip::State::Running ? kImgRom : kImgOff;
    vcdSignals_.push_back({"target", "image", 3, imageNow_});
    vcdErase_ = vcdImage_ + 1;
    vcdSignals_.push_back({"target", "flash_erase", 1, 0});
    vcdProgram_ = vcdImage_ + 2;
    vcdSignals_.push_back({"target", "flash_program", 1, 0});
    vcdPage_ = vcdImage_ + 3;  // the page of each flash operation, from its start
    vcdSignals_.push_back({"target", "flash_page", 32, 0});
    imageResets_ = target_->resets();
    target_->onFlashOp = [this](const xmc1300::FlashOp& op) {
      // A program routine that had to erase first: its erase step, then the write.
      vcd(vcdPage_, op.address, op.start);
      Ps eraseEnd = op.start;
      if (op.kind == xmc1300::FlashOp::Erase || op.erasedFirst) {
        eraseEnd = std::min(op.end, op.start + Ps(std::llround(target_->params().pageEraseMs * double(kPsPerMs))));
        vcd(vcdErase_, 1, op.start);
        vcd(vcdErase_, 0, eraseEnd);
      }
      if (op.kind == xmc1300::FlashOp::Program && op.end > eraseEnd) {
        vcd(vcdProgram_, 1, eraseEnd);
        vcd(vcdProgram_, 0, op.end);
      }
    };
  }
}

const char* Bench::vcdImageName(uint32_t code) {
  switch (code) {
    case kImgOff: return "off";
    case kImgRom: return "boot ROM";
    case kImgBoot: return targetArea(AreaId::StartupStage).name;
    case kImgPartition1: return targetArea(AreaId::Partition1).name;
    case kImgPartition2: return targetArea(AreaId::Partition2).name;
    case kImgFlasher: return targetArea(AreaId::FlasherRun).name;
    case kImgLockedUp: return "locked up";
    case kImgOther: return "other";
    default: return "?";
  }
}

// Where the target's PC is, as a VcdImage. The ROM's flash routines and the
// SRAM exception veneers are brief calls on behalf of the image running: they
// keep the image seen before, unless the chip was reset since (boot ROM).
void Bench::sampleImage() {
  uint32_t img = imageNow_;
  bool reset = target_->resets() != imageResets_;
  imageResets_ = target_->resets();
  switch (target_->state()) {
    case Chip::State::Off: img = kImgOff; break;
    case Chip::State::LockedUp: img = kImgLockedUp; break;
    case Chip::State::Exited: img = kImgOther; break;
    case Chip::State::Running: {
      uint32_t pc = target_->cpu().reg(15);
      const Area* area = targetAreaAt(pc);
      if (pc < xmc1300::kRomBase + xmc1300::kRomSize) {
        if (reset || img == kImgOff || img == kImgLockedUp || img == kImgRom) img = kImgRom;
        break;
      }
      if (area == nullptr) {
        img = kImgOther;
        break;
      }
      switch (area->id) {
        case AreaId::StartupStage: img = kImgBoot; break;
        case AreaId::Partition1: img = kImgPartition1; break;
        case AreaId::Partition2: img = kImgPartition2; break;
        case AreaId::FlasherRun: img = kImgFlasher; break;
        case AreaId::Veneers:
          if (reset) img = kImgRom;  // whoever was running
          break;
        default: img = kImgOther; break;
      }
      break;
    }
  }
  if (img != imageNow_) {
    imageNow_ = img;
    vcd(vcdImage_, img, now_);
  }
}

void Bench::vcd(int signal, uint32_t value, Ps t) {
  if (!vcdOn_ || signal < 0) return;
  vcdChanges_.push_back({t, signal, value});
}

namespace {
std::string vcdId(int n) {
  std::string s;
  do {
    s += char(33 + n % 94);
    n /= 94;
  } while (n);
  return s;
}
std::string vcdValue(unsigned width, uint32_t v, int n) {
  if (width == 1) return std::to_string(v & 1) + vcdId(n);
  std::string b = "b";
  for (int i = int(width) - 1; i >= 0; --i) b += char('0' + ((v >> i) & 1));
  return b + " " + vcdId(n);
}
}  // namespace

std::string Bench::vcdHeader() const {
  std::string f = "$date xmc-twin bench $end\n$version xmc-twin $end\n$timescale 1ns $end\n";
  std::string scope;
  for (size_t i = 0; i < vcdSignals_.size(); ++i) {
    const auto& s = vcdSignals_[i];
    if (s.scope != scope) {
      if (!scope.empty()) f += "$upscope $end\n";
      f += "$scope module " + s.scope + " $end\n";
      scope = s.scope;
    }
    f += "$var wire " + std::to_string(s.width) + " " + vcdId(int(i)) + " " + s.name + " $end\n";
  }
  if (!scope.empty()) f += "$upscope $end\n";
  if (vcdImage_ >= 0) {
    f += "$comment target image:";
    for (uint32_t i = 0; i < 8; ++i) f += " " + std::to_string(i) + "=" + vcdImageName(i);
    f += " $end\n";
  }
  f += "$enddefinitions $end\n#0\n$dumpvars\n";
  for (size_t i = 0; i < vcdSignals_.size(); ++i)
    f += vcdValue(vcdSignals_[i].width, vcdSignals_[i].value, int(i)) + "\n";
  f += "$end\n";
  return f;
}

bool Bench::writeVcd(const std::string& path, std::string& error) const {
  std::ofstream f(path);
  if (!f) {
    error = path + ": cannot write the VCD file";
    return false;
  }
  f << vcdHeader();
  std::vector<VcdChange> ch = vcdChanges_;
  std::stable_sort(ch.begin(), ch.end(), [](const VcdChange& a, const VcdChange& b) { return a.t < b.t; });
  uint64_t last = UINT64_MAX;
  for (const auto& c : ch) {
    uint64_t ns = c.t / 1000;
    if (ns != last) {
      f << "#" << ns << "\n";
      last = ns;
    }
    f << vcdValue(vcdSignals_[size_t(c.signal)].width, c.value, c.signal) << "\n";
  }
  if (!f) {
    error = path + ": write failed";
    return false;
  }
  return true;
}

bool Bench::streamVcd(const std::string& path, std::string& error) {
  enableVcd();
  // Never through a link someone planted, never a FIFO or device.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0)) {
    ::close(fd);
    error = path + ": not a regular file; give a file for the VCD trace";
    return false;
  }
  vcdFile_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!vcdFile_) {
    error = path + ": cannot write the VCD file: " +
            (errno == ELOOP ? std::string("it is a symbolic link; remove it or give another path") : std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string h = vcdHeader();
  std::fwrite(h.data(), 1, h.size(), vcdFile_);
  std::fflush(vcdFile_);
  vcdLastNs_ = 0;
  return true;
}

void Bench::flushVcd() {
  // Changes up to the bench's clock are final (both chips have passed it);
  // later ones (bytes queued on the PC line) wait for the next flush. A pty
  // bench runs ahead of the wall clock, so a byte the PC writes next may
  // still start up to that much before the clock.
  const Ps ahead = ptyMaster_ >= 0 && wallStartNs_ >= 0 ? std::min(now_, ptyLookahead()) : 0;
  flushVcdUpTo(now_ - ahead);
}

void Bench::flushVcdUpTo(Ps upTo) {
  vcdCutPending_ = false;
  if (!vcdFile_) return;
  std::stable_sort(vcdChanges_.begin(), vcdChanges_.end(),
                   [](const VcdChange& a, const VcdChange& b) { return a.t < b.t; });
  size_t n = 0;
  std::string out;
  for (; n < vcdChanges_.size() && vcdChanges_[n].t <= upTo; ++n) {
    const VcdChange& c = vcdChanges_[n];
    uint64_t ns = std::max<uint64_t>(c.t / 1000, vcdLastNs_);  // never back in time
    if (ns != vcdLastNs_ || out.empty()) {
      out += "#" + std::to_string(ns) + "\n";
      vcdLastNs_ = ns;
    }
    out += vcdValue(vcdSignals_[size_t(c.signal)].width, c.value, c.signal) + "\n";
  }
  vcdChanges_.erase(vcdChanges_.begin(), vcdChanges_.begin() + long(n));
  // A time stamp at the clock marks how far the trace goes.
  uint64_t nowNs = upTo / 1000;
  if (nowNs > vcdLastNs_) {
    out += "#" + std::to_string(nowNs) + "\n";
    vcdLastNs_ = nowNs;
  }
  std::fwrite(out.data(), 1, out.size(), vcdFile_);
  std::fflush(vcdFile_);
  vcdFlushedTo_ = now_;
}

// ---------------------------------------------------------------- faults

void Bench::cutTargetPowerAt(Ps t) {
  if (target_) target_->schedule(t, [this, t] { target_->powerOffAt(t); });
}

void Bench::restoreTargetPower() {
  if (target_) target_->powerOn();
}

unsigned Bench::emulatorGaps() const {
  unsigned n = 0;
  for (const Chip* c : {gateway_.get(), target_.get()})
    if (c) n += const_cast<Chip*>(c)->diag().gaps;
  return n;
}

unsigned Bench::firmwareErrors() const {
  unsigned n = 0;
  for (const Chip* c : {gateway_.get(), target_.get()})
    if (c) n += const_cast<Chip*>(c)->diag().firmwareErrors;
  return n;
}

std::vector<std::string> Bench::diagnostics() const {
  std::vector<std::string> out;
  for (const Chip* c : {gateway_.get(), target_.get()})
    if (c)
      for (const auto& m : const_cast<Chip*>(c)->diag().messages) out.push_back(c->name() + ": " + m);
  return out;
}

// ---------------------------------------------------------------- pty

bool Bench::openPty(std::string& path, std::string& error) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) close(m);
    return false;
  }
  const char* name = ptsname(m);
  if (!name) {
    error = "cannot name the pseudo-terminal";
    close(m);
    return false;
  }
  path = name;
  // Our own slave descriptor keeps the line up while no PC program has it
  // open (otherwise reads on the master give EIO after the PC side closes).
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s < 0) {
    error = path + ": cannot open the pseudo-terminal's slave side: " + std::strerror(errno);
    close(m);
    return false;
  }
  termios tio{};
  if (tcgetattr(s, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    tcsetattr(s, TCSANOW, &tio);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  ptyMaster_ = m;
  ptySlave_ = s;
  return true;
}

Ps Bench::ptyLookahead() const {
  const Ps character = 10 * Ps(std::llround(1e12 / double(pcBaud_)));
  return character - character / 16;
}

Ps Bench::wallNowPs() const { return wallStartPs_ + Ps(wallNs() - wallStartNs_) * 1000; }

void Bench::flushPtyOut(Ps upTo) {
  ptyBlocked_ = false;
  while (!ptyOut_.empty() && ptyOut_.front().due <= upTo) {
    uint8_t buf[256];
    size_t k = 0;
    for (auto it = ptyOut_.begin(); it != ptyOut_.end() && it->due <= upTo && k < sizeof buf; ++it)
      buf[k++] = it->value;
    ssize_t n = ::write(ptyMaster_, buf, k);
    if (n <= 0) {
      ptyBlocked_ = true;  // full (nobody reads the line): try again when there is room
      return;
    }
    ptyOut_.erase(ptyOut_.begin(), ptyOut_.begin() + n);
    ptyWroteNs_ = wallNs();
  }
}

void Bench::servicePty(bool realtime, Ps maxWallWait) {
  if (wallStartNs_ < 0) {
    wallStartNs_ = wallNs();
    wallStartPs_ = now_;
#ifdef __linux__
    // The step's sleeps are a fraction of a character: the default 50 us of
    // timer slack would be most of one at 115200 Bd.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  }
  // The PC side's speed, as the program on the slave side set it.
  termios tio{};
  if (tcgetattr(ptyMaster_, &tio) == 0) {
    uint32_t b = speedToBaud(cfgetospeed(&tio));
    if (b) pcBaud_ = b;
  }
  // Stopped in a debugger: the PC's bytes wait in the pty until the resume.
  if (debugStopped_) {
    flushPtyOut(now_);
    return;
  }
  uint8_t buf[256];
  ssize_t n = ::read(ptyMaster_, buf, sizeof buf);
  if (n > 0) {
    if (ptyWroteNs_ >= 0) {
      ++ptyTurnaround_.replies;
      if (ptyTurnaround_.us.size() < 100000) ptyTurnaround_.us.push_back(uint32_t((wallNs() - ptyWroteNs_) / 1000));
      ptyWroteNs_ = -1;
    }
    // Bytes enter the line at the instant the PC wrote them: a bench that fell
    // behind the wall clock catches up first, so the PC program's pauses
    // (the handshake's 2 ms, for one) are not shortened in virtual time.
    Ps at = now_;
    if (realtime) {
      at = wallNowPs();
      if (at > now_) runUntil(at);
    }
    pcEnter(std::vector<uint8_t>(buf, buf + n), at);
  }
  if (!realtime) {
    runUntil(now_ + maxWallWait);
    flushPtyOut(xmc1300::kNever);
    return;
  }
  const Ps ahead = ptyLookahead();
  Ps wall = wallNowPs();
  if (wall + ahead > now_) runUntil(wall + ahead);
  wall = wallNowPs();
  flushPtyOut(wall);
  // Next: when the bench has a step's room to run on (a character while the
  // line is busy, so every gateway byte is known before it is due; a
  // millisecond after 100 ms without a byte), when the next byte is due, or
  // when the PC writes.
  const Ps step = lineActiveAt_ + 100 * kPsPerMs >= now_ ? ahead : 1 * kPsPerMs;
  Ps wakeAt = now_ + step > ahead ? now_ + step - ahead : 0;
  if (!ptyOut_.empty() && !ptyBlocked_) wakeAt = std::min(wakeAt, ptyOut_.front().due);
  wakeAt = std::min(wakeAt, wall + maxWallWait);
  const Ps sleep = wakeAt - std::min(wakeAt, wallNowPs());
  if (sleep == 0) return;
  pollfd p{ptyMaster_, short(POLLIN | (ptyBlocked_ ? POLLOUT : 0)), 0};
#ifdef __linux__
  const int64_t ns = int64_t(sleep / 1000);
  timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
  ppoll(&p, 1, &t, nullptr);
#else
  poll(&p, 1, int((sleep + kPsPerMs - 1) / kPsPerMs));
#endif
}

}  // namespace twin::bench
