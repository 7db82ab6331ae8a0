// The two-chip bench: a gateway XMC1300 and a target XMC1300 in one process,
// stepped in lock-step on one virtual clock (picoseconds), wired as on the
// board, with the PC link either in-process (tests, virtual time, as fast as
// it runs) or a pseudo-terminal (xmc-twin bench, held to wall time).
//
// Wiring (frame level, routed through each pin's configuration; a pin not
// switched to its USIC function carries no signal; pin functions in
// twin/xmc1300/pins.h, each chip resolves its own):
//   gateway USIC0_CH0 SPI master  P1.0 MOSI out (ALT7), P1.1 MISO in (DX0 source 3),
//                                 P0.8 SCLK out (ALT6), P0.9 SELO0 out (ALT6)
//   target  USIC0_CH0 SPI slave   P1.0 MOSI in (DX0 source 2), P1.1 MISO out (ALT6),
//                                 P0.8 SCLK in (DX1 source 1), P0.9 select in (DX2 source 1)
//   gateway USIC0_CH1 UART        P1.2 TX (ALT7), P1.3 RX (DX0 source 0) = the PC link
// One SpiWire (spi_wire.h) joins a master end (the gateway's channel or a
// ScriptedSpiMaster) and a slave end (the target's channel or a
// ScriptedSpiSlave). A master frame lasts (word length) shift-clock periods;
// the slave's reply is what its TBUF holds when the frame starts (with
// TCSR.TDSSM=0 the last word again, with TDSSM=1 the passive level once it
// was sent). An open-drain output of the target on a line the master drives
// (the LEDs on P0.8/P0.9) does not disturb the line: the master's push-pull
// driver wins. A line nobody drives reads as all ones (idle high).
//
// Synchronisation: every round the gateway runs first; when it starts an SPI
// frame the wire makes it yield, the target is brought to the same instant
// and samples its transmit buffer then, so replies loaded "between frames"
// are exact. After a yield the target follows the gateway to where it
// stopped even if that is past the round's end (the gateway stops only
// between instructions, so the store that starts a frame can end a few
// cycles late); so where a run ends never changes what happens on the links.
// Time jumps when both chips idle (the core's exact fast-forward, run
// deadlines at the next scheduled event).
//
// Debugging: a chip's breakpoint or watchpoint, or requestDebugHalt(), stops
// the whole bench (debugStopped()): runUntil() and servicePty() return
// without moving time until resumeFromDebug(), so both chips stay in step
// and the pty's bytes wait in the line's buffer.
//
// Thread safety: one thread drives a bench; only requestDebugHalt() may be
// called from another.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "twin/bench/scripted_spi.h"
#include "twin/bench/spi_wire.h"
#include "twin/xmc1300/chip.h"
#include "twin/xmc1300/hex.h"

namespace twin::bench {

using xmc1300::Chip;
using xmc1300::Ps;
using xmc1300::kPsPerMs;
using xmc1300::kPsPerUs;

struct BenchOptions {
  enum class Mode : uint8_t {
    TwoChips,     // gateway + target
    GatewayOnly,  // gateway with a ScriptedSpiSlave in place of the target
    TargetOnly,   // target with a ScriptedSpiMaster in place of the gateway
  };
  Mode mode = Mode::TwoChips;
  xmc1300::ChipParams gatewayParams, targetParams;
  bool fastForward = true;
  Ps quantum = 1 * kPsPerMs;   // longest lock-step round
  uint32_t pcBaud = 19200;     // the in-process PC side's line speed
  double baudTolerance = 0.03; // beyond this mismatch bytes are sampled as a real UART would (garbled)
  uint16_t adc = 2048;         // target's analog input (12 bit)
  bool diagToStderr = false;   // print every emulator gap / firmware error as it happens
};

// One byte on a link, with the time its last bit ended.
struct LogEntry {
  enum Kind : uint8_t {
    PcToGateway,  // a byte the PC sent (value as the gateway received it)
    GatewayToPc,  // a byte the gateway sent (value as the PC received it)
    SpiFrame,     // one SPI frame: the MOSI and MISO lines
  };
  Ps start, end;
  Kind kind;
  uint8_t mosi;  // the byte (PcToGateway/GatewayToPc) or the master's byte
  uint8_t miso;  // SpiFrame only: the MISO line (all ones: nobody drove it)
  bool garbled;  // line speeds differed: the value was sampled wrongly
};

// What a fault hook does with one byte on the PC link.
struct PcFault {
  enum Action : uint8_t { Pass, Drop, Corrupt, Delay } action = Pass;
  uint8_t xorMask = 0;  // Corrupt: value ^= xorMask
  Ps delay = 0;         // Delay: the byte starts this much later
};

class Bench {
 public:
  explicit Bench(BenchOptions options = {});
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  const BenchOptions& options() const { return options_; }
  bool hasGateway() const { return bool(gateway_); }
  bool hasTarget() const { return bool(target_); }
  Chip& gateway() { return *gateway_; }
  Chip& target() { return *target_; }

  // --- images ---
  // Provisions a chip's flash from an Intel HEX file (no timing); false with
  // a message for a missing or malformed file or data outside the flash.
  bool loadHex(Chip& chip, const std::string& path, std::string& error);
  bool loadImage(Chip& chip, const xmc1300::HexImage& image, std::string& error);
  // Power-on of every chip (after loading the images).
  void powerOn();

  // --- time ---
  Ps now() const { return now_; }
  void runFor(Ps d) { runUntil(now_ + d); }
  void runUntil(Ps t);
  // Runs until pred() holds or timeout passes; checks every `step`.
  bool runUntil(const std::function<bool()>& pred, Ps timeout, Ps step = 100 * kPsPerUs);

  // --- debugging (see the top of this file) ---
  // Any thread: the bench stops at the end of the current lock-step round.
  void requestDebugHalt() { haltRequest_.store(true, std::memory_order_relaxed); }
  bool debugStopped() const { return debugStopped_; }
  // Stops the bench as a debugger's stop would (a debugger that holds it from
  // the start, or while another chip's debugger has it stopped).
  void holdForDebug() { debugStopped_ = true; }
  // One instruction of a chip for a debugger (Chip::step); after a step of
  // the gateway the target is brought to the gateway's time, so a frame the
  // step started gets the target's reply at its start. A stepped target runs
  // ahead of the gateway until the gateway catches up after the resume.
  twin::core::StopReason debugStep(Chip& chip);
  // Time moves again; with a pty the wall-clock anchor starts afresh here, so
  // the time spent stopped is not caught up.
  void resumeFromDebug();

  // --- PC link (in-process) ---
  // Queues bytes from the PC; they go out back to back at pcBaud.
  void pcWrite(const std::vector<uint8_t>& bytes);
  void pcWrite(uint8_t b) { pcWrite(std::vector<uint8_t>{b}); }
  // Takes the bytes the gateway has sent so far.
  std::vector<uint8_t> pcRead();
  size_t pcAvailable() const { return pcRx_.size(); }
  // Runs until n bytes have arrived (or timeout); takes them.
  bool pcReadBytes(size_t n, std::vector<uint8_t>& out, Ps timeout);
  void setPcBaud(uint32_t baud) { pcBaud_ = baud; }
  uint32_t pcBaud() const { return pcBaud_; }
  // Fault hook, asked for every byte on the PC link (toGateway: PC->gateway).
  std::function<PcFault(bool toGateway, uint64_t index, uint8_t byte)> pcFault;

  // --- pty (xmc-twin bench) ---
  // Opens a pseudo-terminal as the PC link; path is the slave's name.
  bool openPty(std::string& path, std::string& error);
  // One step of the pty link: takes what the PC wrote, advances virtual time
  // and hands the PC each byte the gateway sent. Call it in a loop.
  // realtime: virtual time follows wall time, at most ptyLookahead() ahead
  // of it. A PC byte reaches the gateway only at the end of its character,
  // so a byte read now (it enters the line now) still ends after the bench's
  // clock: running that far ahead changes nothing the chips see, and lets
  // the bench know each gateway byte before its end is due on the wall
  // clock, where it is written to the pty. The step then sleeps until the
  // next byte is due, the bench has room to run on, or the PC writes
  // (whichever is first); it returns after at most maxWallWait.
  // Not realtime: maxWallWait of virtual time per call, bytes at once.
  void servicePty(bool realtime, Ps maxWallWait = 20 * kPsPerMs);
  // How far a realtime bench runs ahead of the wall clock: just under one
  // character at the PC's line speed.
  Ps ptyLookahead() const;
  // The PC program's turnaround over the pty, in wall time: from the bench's
  // write of a burst of gateway bytes to the next bytes the PC wrote (one
  // figure per such reply; pauses the program makes count too).
  struct PtyTurnaround {
    uint64_t replies = 0;
    std::vector<uint32_t> us;  // each reply's, in microseconds (the first 100000)
  };
  const PtyTurnaround& ptyTurnaround() const { return ptyTurnaround_; }

  // --- doubles ---
  ScriptedSpiSlave& spiSlave() { return slave_; }
  ScriptedSpiMaster& spiMaster() { return master_; }
  void startMaster();  // call after queueing on spiMaster() (done by runUntil too)

  // --- observability ---
  const std::vector<LogEntry>& log() const { return log_; }
  void setAdc(uint16_t value);
  // e.g. "t=1.234567s gateway:flash target:partition 1 LEDs 110000 gwLED 1 pc>gw 12 gw>pc 3 spi 24"
  std::string statusLine();
  // Where a chip's PC is: "ROM", "boot", "partition 1", "partition 2", "SRAM", "flash".
  static std::string imageAt(uint32_t pc);
  // imageAt for a running chip; in an exception veneer (on the way from the
  // ROM's vector to the image's handler) the code the exception interrupted.
  static std::string imageOf(const Chip& chip);
  // VCD trace of pin changes and link activity, and of the target's running
  // image (`image`, sampled at every round: VcdImage) and flash operations
  // (`flash_erase`, `flash_program`: busy from the ROM routines); start
  // before powerOn().
  // Where the target's code runs, by the areas of the map (the bench does not
  // know which program a partition holds: an update may have put any there).
  enum VcdImage : uint32_t {
    kImgOff, kImgRom, kImgBoot, kImgPartition1, kImgPartition2, kImgFlasher, kImgLockedUp, kImgOther
  };
  // The name the VCD's header gives a VcdImage code (the area's, for code in an area).
  static const char* vcdImageName(uint32_t code);
  void enableVcd();
  // Writes every change recorded so far (not with streamVcd).
  bool writeVcd(const std::string& path, std::string& error) const;
  // Writes the trace to path as the run goes: the header now, then the
  // changes up to the bench's clock at least every virtual second, at every
  // power cut and at flushVcd(); flushed changes are dropped from memory, so
  // a killed bench leaves a trace that ends at its last flush.
  bool streamVcd(const std::string& path, std::string& error);
  void flushVcd();

  // --- faults ---
  // Power loss of the target at a time, or part way through its n-th flash
  // operation from now (1 = the next one; page erases, page programs and a
  // program routine's erase step each count, see Chip::flashOpCount). The
  // cut tears the page as ChipParams::powerCutTearBytes says. With
  // restoreAfter > 0 the target powers up again that long after the cut;
  // with 0 it stays off until restoreTargetPower(), which powers it on with
  // its flash as the cut left it.
  void cutTargetPowerAt(Ps t);
  void cutTargetPowerAtFlashOp(uint64_t n, Ps restoreAfter = 0) {
    if (!target_) return;
    target_->cutPowerAtFlashOp(n);
    restoreAfterCut_ = restoreAfter;
  }
  void restoreTargetPower();
  // The target's flash operations so far (counted as for the cut above).
  uint64_t targetFlashOps() const { return target_ ? target_->flashOpCount() : 0; }
  // Power cuts inside flash operations so far, and a hook told at each.
  const std::vector<xmc1300::PowerCut>& powerCuts() const { return powerCuts_; }
  std::function<void(const xmc1300::PowerCut&)> onPowerCut;

  // --- diagnostics over every chip ---
  unsigned emulatorGaps() const;
  unsigned firmwareErrors() const;
  std::vector<std::string> diagnostics() const;

 private:
  class GatewayUartLink;
  friend class GatewayUartLink;
  void wire();
  void pcToGateway(uint8_t byte, Ps end);
  void gatewayToPc(uint8_t byte, Ps start, Ps end, Ps gatewayBit);
  uint8_t sampleUart(uint8_t byte, Ps txBit, Ps rxBit, bool& frameError, bool& garbled) const;
  void vcd(int signal, uint32_t value, Ps t);
  void sampleImage();
  // Writes the gateway bytes due by `upTo` (as far as the pty takes them).
  void flushPtyOut(Ps upTo);
  // PC bytes entering the line at `at` (or after the bytes before them).
  void pcEnter(const std::vector<uint8_t>& bytes, Ps at);
  Ps wallNowPs() const;

  BenchOptions options_;
  std::unique_ptr<Chip> gateway_, target_;
  std::atomic<bool> haltRequest_{false};
  bool debugStopped_ = false;
  Ps targetOwes_ = 0;  // a target stopped short of the gateway runs to here first
  SpiWire spi_;
  size_t spiLogIndex_ = 0;  // the log entry of the frame on the wire
  std::unique_ptr<GatewayUartLink> uartLink_;
  Ps now_ = 0;
  uint32_t pcBaud_;
  Ps pcLineFree_ = 0;
  uint64_t pcTxIndex_ = 0, pcRxIndex_ = 0;
  std::deque<uint8_t> pcRx_;
  std::vector<LogEntry> log_;
  ScriptedSpiSlave slave_;
  ScriptedSpiMaster master_;
  // pty
  int ptyMaster_ = -1, ptySlave_ = -1;
  struct PtyByte { Ps due; uint8_t value; };  // due: the end of its character
  std::deque<PtyByte> ptyOut_;
  bool ptyBlocked_ = false;  // the pty took no more: wait for room, not for the due time
  int64_t wallStartNs_ = -1;
  Ps wallStartPs_ = 0;
  Ps lineActiveAt_ = 0;       // the last PC or gateway byte on the line (virtual)
  int64_t ptyWroteNs_ = -1;   // wall time of the last write to the pty, until the PC answers
  PtyTurnaround ptyTurnaround_;
  // vcd
  struct VcdSignal { std::string scope, name; unsigned width; uint32_t value; };
  struct VcdChange { Ps t; int signal; uint32_t value; };
  bool vcdOn_ = false;
  std::FILE* vcdFile_ = nullptr;  // streaming
  uint64_t vcdLastNs_ = 0;
  Ps vcdFlushedTo_ = 0;
  bool vcdCutPending_ = false;
  std::string vcdHeader() const;
  void flushVcdUpTo(Ps upTo);
  // faults
  Ps restoreAfterCut_ = 0;
  std::vector<xmc1300::PowerCut> powerCuts_;
  std::vector<VcdSignal> vcdSignals_;
  std::vector<VcdChange> vcdChanges_;
  int vcdSpi_[2][3] = {{-1, -1, -1}, {-1, -1, -1}};  // per chip: sel, mosi, miso
  int vcdUart_[2] = {-1, -1};                        // gateway tx, rx
  int vcdImage_ = -1, vcdErase_ = -1, vcdProgram_ = -1, vcdPage_ = -1;  // target
  uint32_t imageNow_ = kImgOff;
  unsigned imageResets_ = 0;
};

}  // namespace twin::bench
