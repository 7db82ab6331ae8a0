// The Cortex-M0 system control space as the core implements it: register
// addresses and fields of SysTick, the NVIC and the SCB (ARMv6-M). The core
// decodes with these names; tests hold them against the firmware's headers.
#pragma once

#include <cstdint>

namespace twin::core::scs {

// The whole space: one 4 KB page that always belongs to the core.
constexpr uint32_t kBase = 0xE000E000;
constexpr uint32_t kSize = 0x1000;

// --- SysTick -----------------------------------------------------------------
constexpr uint32_t kSysTickCsr = 0xE000E010;
constexpr uint32_t kSysTickRvr = 0xE000E014;
constexpr uint32_t kSysTickCvr = 0xE000E018;
constexpr uint32_t kSysTickCalib = 0xE000E01C;

constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrTickInt = 1u << 1;
constexpr uint32_t kCsrClkSource = 1u << 2;
constexpr uint32_t kCsrCountFlag = 1u << 16;  // clears on read
constexpr uint32_t kCsrWritable = kCsrEnable | kCsrTickInt | kCsrClkSource;

constexpr uint32_t kRvrReload = 0x00FFFFFF;  // 24-bit counter

// Without a reference clock (NOREF) and TENMS unknown; the chip sets its own.
constexpr uint32_t kCalibNoRef = 1u << 31;

// --- NVIC: 32 interrupts, so one implemented word in each bank ---------------
constexpr uint32_t kNvicIser = 0xE000E100;
constexpr uint32_t kNvicIcer = 0xE000E180;
constexpr uint32_t kNvicIspr = 0xE000E200;
constexpr uint32_t kNvicIcpr = 0xE000E280;
constexpr uint32_t kNvicIpr = 0xE000E400;   // IPR0..7, a byte per interrupt
constexpr uint32_t kNvicBankSize = 0x20;    // each bank's architectural span (8 words)
constexpr uint32_t kNvicIprSize = 0x20;

constexpr bool inBank(uint32_t addr, uint32_t bank) { return addr >= bank && addr < bank + kNvicBankSize; }

// Priorities: the M0 implements the top two bits of each priority byte.
constexpr unsigned kPrioBits = 2;
constexpr unsigned kPrioShift = 8 - kPrioBits;
constexpr uint32_t kPrioMask = (1u << kPrioBits) - 1;

// --- SCB ---------------------------------------------------------------------
constexpr uint32_t kCpuid = 0xE000ED00;
constexpr uint32_t kIcsr = 0xE000ED04;
constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kScr = 0xE000ED10;
constexpr uint32_t kCcr = 0xE000ED14;
constexpr uint32_t kShpr2 = 0xE000ED1C;  // SVC
constexpr uint32_t kShpr3 = 0xE000ED20;  // PendSV, SysTick

constexpr uint32_t kCpuidM0r0p0 = 0x410CC200;  // Arm, Cortex-M0, r0p0

constexpr unsigned kIcsrVectPendingShift = 12;
constexpr uint32_t kIcsrIsrPending = 1u << 22;
constexpr uint32_t kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrNmiPendSet = 1u << 31;

constexpr unsigned kAircrVectKeyShift = 16;
constexpr uint32_t kAircrVectKey = 0x05FA;         // written to bits 31:16
constexpr uint32_t kAircrVectKeyStat = 0xFA05u << kAircrVectKeyShift;  // read back (little-endian)
constexpr uint32_t kAircrSysResetReq = 1u << 2;

constexpr uint32_t kScrSleepOnExit = 1u << 1;
constexpr uint32_t kScrSleepDeep = 1u << 2;
constexpr uint32_t kScrSevOnPend = 1u << 4;
constexpr uint32_t kScrWritable = kScrSleepOnExit | kScrSleepDeep | kScrSevOnPend;

constexpr uint32_t kCcrUnalignTrp = 1u << 3;
constexpr uint32_t kCcrStkAlign = 1u << 9;
constexpr uint32_t kCcrValue = kCcrStkAlign | kCcrUnalignTrp;  // fixed on the M0

// Priority fields of the system handlers (the byte's top two bits).
constexpr unsigned kShpr2SvcShift = 24 + kPrioShift;
constexpr unsigned kShpr3PendSvShift = 16 + kPrioShift;
constexpr unsigned kShpr3SysTickShift = 24 + kPrioShift;

}  // namespace twin::core::scs
