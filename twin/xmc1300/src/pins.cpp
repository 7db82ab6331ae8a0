#include "twin/xmc1300/pins.h"

#include "twin/xmc1300/chip.h"

namespace twin::xmc1300 {
namespace {
constexpr uint8_t kAlt6 = 6, kAlt7 = 7;

struct OutFn { uint8_t channel; UsicOut out; PinRef pin; uint8_t alt; };
constexpr OutFn kOutputs[] = {
    {0, UsicOut::Dout0, {1, 0}, kAlt7},   {0, UsicOut::Dout0, {1, 1}, kAlt6},
    {0, UsicOut::Sclkout, {0, 8}, kAlt6}, {0, UsicOut::Selo0, {0, 9}, kAlt6},
    {1, UsicOut::Dout0, {1, 2}, kAlt7},
};

struct InFn { uint8_t channel, dx, source; PinRef pin; };
constexpr InFn kInputs[] = {
    {0, 0, 2, {1, 0}},  // DX0C: MOSI of a slave
    {0, 0, 3, {1, 1}},  // DX0D: MISO of a master
    {0, 1, 1, {0, 8}},  // DX1B: shift clock of a slave
    {0, 2, 1, {0, 9}},  // DX2B: select of a slave
    {1, 0, 0, {1, 3}},  // DX0A: UART receive
};

bool same(PinRef a, PinRef b) { return a.port == b.port && a.pin == b.pin; }
bool hearsLine(const Port& p, unsigned pin) { return !p.isOutput(pin) || p.isOpenDrain(pin); }
uint32_t invertIf(bool inv, uint32_t v, unsigned bits) { return inv ? ~v & spiIdle(bits) : v; }
}  // namespace

bool pinCarries(Chip& chip, PinRef p, unsigned channel, UsicOut out) {
  const Port& port = chip.port(p.port);
  if (!port.isOutput(p.pin)) return false;
  for (const OutFn& f : kOutputs)
    if (f.channel == channel && f.out == out && same(f.pin, p)) return port.alt(p.pin) == f.alt;
  return false;
}

bool pinFeeds(Chip& chip, PinRef p, const UsicChannel& ch, unsigned dx) {
  unsigned source = ch.dxSelect(dx);
  for (const InFn& f : kInputs)
    if (f.channel == ch.index() && f.dx == dx && f.source == source)
      return same(f.pin, p) && hearsLine(chip.port(p.port), p.pin);
  return false;
}

SpiFrame spiMasterDrives(Chip& chip, const UsicChannel& ch, uint32_t wire, unsigned bits, Ps start, Ps end) {
  SpiFrame f;
  f.start = start;
  f.end = end;
  f.bits = bits;
  f.clocked = pinCarries(chip, board::kSpiClock, ch.index(), UsicOut::Sclkout);
  // SELO0 at its active level for the frame (active low with SELINV), else
  // inactive; a pin not switched to it leaves the line idle high.
  if (pinCarries(chip, board::kSpiSelect, ch.index(), UsicOut::Selo0)) {
    bool active = ch.selectOutputs() & 1;
    f.select = active == ch.selectInverted() ? 0 : 1;
  }
  f.mosi = pinCarries(chip, board::kSpiMosi, ch.index(), UsicOut::Dout0) ? wire : spiIdle(bits);
  return f;
}

uint32_t spiMasterHears(Chip& chip, const UsicChannel& ch, uint32_t miso, unsigned bits) {
  uint32_t in = pinFeeds(chip, board::kSpiMiso, ch, 0) ? miso : spiIdle(bits);
  return invertIf(ch.dxInverted(0), in, bits);
}

bool spiSlaveSelected(Chip& chip, const UsicChannel& ch, const SpiFrame& f) {
  bool routed = pinFeeds(chip, board::kSpiClock, ch, 1) && pinFeeds(chip, board::kSpiSelect, ch, 2) &&
                pinFeeds(chip, board::kSpiMosi, ch, 0);
  // select as the slave sees it: active when (line level ^ DPOL) is 1
  return routed && f.clocked && ((f.select ^ (ch.dxInverted(2) ? 1 : 0)) == 1);
}

uint32_t spiSlaveDrives(Chip& chip, const UsicChannel& ch, uint32_t wire, unsigned bits) {
  return pinCarries(chip, board::kSpiMiso, ch.index(), UsicOut::Dout0) ? wire : spiIdle(bits);
}

uint32_t spiSlaveHears(Chip&, const UsicChannel& ch, uint32_t mosi, unsigned bits) {
  return invertIf(ch.dxInverted(0), mosi, bits);
}

bool uartDrivesTx(Chip& chip, const UsicChannel& ch) {
  return pinCarries(chip, board::kUartTx, ch.index(), UsicOut::Dout0);
}

int uartHears(Chip& chip, const UsicChannel& ch, uint8_t line) {
  if (!pinFeeds(chip, board::kUartRx, ch, 0)) return -1;
  return ch.dxInverted(0) ? uint8_t(~line) : line;
}

}  // namespace twin::xmc1300
