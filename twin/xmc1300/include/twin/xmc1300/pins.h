// Pin functions of USIC0 beside the port model: which pin (switched to which
// ALT output) carries which channel output, which DXn source is which pin,
// and from those each role's view of the board's SPI and UART lines. Only
// the functions the boards use are listed; any other pin carries no signal.
#pragma once

#include <cstdint>

#include "twin/xmc1300/spi.h"

namespace twin::xmc1300 {

class Chip;
class UsicChannel;

struct PinRef { uint8_t port, pin; };
enum class UsicOut : uint8_t { Dout0, Sclkout, Selo0 };

// The board's lines; both chips use the same pins: SPI on USIC0_CH0, the
// PC's UART on USIC0_CH1.
namespace board {
constexpr PinRef kSpiMosi{1, 0}, kSpiMiso{1, 1}, kSpiClock{0, 8}, kSpiSelect{0, 9};
constexpr PinRef kUartTx{1, 2}, kUartRx{1, 3};
}  // namespace board

// The pin's output is switched to that output of the channel.
bool pinCarries(Chip& chip, PinRef p, unsigned channel, UsicOut out);
// The channel's input DXn takes this pin (DSEL selects it) and the pin hears
// the line: an input, or an open-drain output (a push-pull driver on the
// line wins over it).
bool pinFeeds(Chip& chip, PinRef p, const UsicChannel& ch, unsigned dx);

// USIC0_CH0 as SPI master on the board's pins: the frame its pins put on the
// lines for a word (wire order, `bits` long).
SpiFrame spiMasterDrives(Chip& chip, const UsicChannel& ch, uint32_t wire, unsigned bits, Ps start, Ps end);
// What the master's data input shifts in from the MISO line.
uint32_t spiMasterHears(Chip& chip, const UsicChannel& ch, uint32_t miso, unsigned bits);
// USIC0_CH0 as SPI slave: clock, select and data input reach the channel
// and the select line's level is active for DX2's polarity.
bool spiSlaveSelected(Chip& chip, const UsicChannel& ch, const SpiFrame& f);
// What the slave drives on its MISO pin for a word (all ones if the pin is
// not switched to the channel), and what its data input takes from MOSI.
uint32_t spiSlaveDrives(Chip& chip, const UsicChannel& ch, uint32_t wire, unsigned bits);
uint32_t spiSlaveHears(Chip& chip, const UsicChannel& ch, uint32_t mosi, unsigned bits);

// USIC0_CH1 as the PC's UART: its TX pin carries the channel; a character on
// the RX line as the channel's data input takes it (-1: the input is not
// routed to the RX pin).
bool uartDrivesTx(Chip& chip, const UsicChannel& ch);
int uartHears(Chip& chip, const UsicChannel& ch, uint8_t line);

}  // namespace twin::xmc1300
