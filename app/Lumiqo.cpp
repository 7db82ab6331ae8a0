// Lumiqo: demo application. A running light on six open-drain LEDs whose
// step period (100..355 ms) follows the VADC result of group 1 channel 7;
// the SPI listener (SPI/) hands the chip to the flasher on the start byte.
// After its set-up it confirms itself (Confirm.h): a newly recorded lumiqo
// that got this far is kept.
#include <XMC1300.h>
#include <system_XMC1300.h>

#include "Confirm.h"
#include "SPI/GPIO.h"
#include "SPI/SPI.h"

extern "C" {
void SysTick_Handler(void);
void ADC_Init(void);
}

static constexpr uint8_t kOpenDrain = 0xC0;  // XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN
static constexpr uint32_t kBasePeriodTicks = 100;

extern "C" void ADC_Init(void) {
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CGATCLR0 = XMC_SCU_PERIPHERAL_CLOCK_VADC;  // ungate the VADC clock
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  VADC->CLC &= ~VADC_CLC_DISR;  // request the module's enable
  while ((VADC->CLC & VADC_CLC_DISS) != 0u) {
  }
  COMPARATOR->ORCCTRL |= 1u << 3;
  VADC->GLOBCFG |= VADC_GLOBCFG_SUCAL;  // start-up calibration
  VADC->BRSSEL[1] = 0x80u;              // background source: group 1 channel 7
  // Requests while a pending bit is set, repeated scan, load event starts the first scan.
  VADC->BRSMR = (VADC->BRSMR & ~VADC_BRSMR_ENGT_Msk) | 0x211u;
  VADC_G1->ARBCFG |= VADC_ARBCFG_ANONC_Msk;  // group 1 converter permanently on
  VADC_G1->ARBPR |= VADC_ARBPR_ASEN2;        // background slot arbitrated in group 1
  while ((VADC_G1->ARBCFG & VADC_ARBCFG_CAL) != 0u) {
  }
}

extern "C" void SysTick_Handler(void) {
  static uint32_t ticks_led = 0;
  static uint8_t active_led = 1;

  uint32_t ticks_led_event = kBasePeriodTicks;
  const uint32_t adc_result = VADC_G1->RES[0];
  if ((adc_result & VADC_RES_VF) != 0u) {
    ticks_led_event += (adc_result & VADC_RES_RESULT_Msk) >> 4;
  }
  ++ticks_led;
  if (ticks_led < ticks_led_event) {
    return;
  }
  switch (active_led) {
    case 1: P0_0_toggle(); break;
    case 2: P0_1_toggle(); break;
    case 3: P0_6_toggle(); break;
    case 4: P0_7_toggle(); break;
    case 5: P0_8_toggle(); break;
    case 6: P0_9_toggle(); break;
    default: break;
  }
  active_led = (active_led == 6) ? 1 : static_cast<uint8_t>(active_led + 1);
  ticks_led = 0;
}

#ifdef LUMIQO_TRIAL_FAIL
// Test-only builds that fail their trial in one way each (tests/system): 1 hangs
// with interrupts off, 2 faults into the HardFault loop, 3 locks the core up,
// 4 resets itself at once, 5 resets itself after 300 ms of running, 6 confirms
// only after the trial bound.
[[maybe_unused]] static void WaitMs(uint32_t ms) {
  // COUNTFLAG sets at each 1 ms wrap and clears when read; the handler never reads CTRL.
  while (ms != 0u) {
    if ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0u) --ms;
  }
}

static void FailEarly() {
  switch (LUMIQO_TRIAL_FAIL) {
    case 1:
      __disable_irq();
      for (;;) {
      }
    case 2: __asm volatile("udf #0"); break;
    case 3:
      // The HardFault entry's stacking lands outside SRAM: a fault in it locks the core up.
      __asm volatile(
          "ldr r0, =0x1FFFFF00\n"
          "msr msp, r0\n"
          "udf #1\n" ::: "r0", "memory");
      break;
    case 4: NVIC_SystemReset();
    default: break;
  }
}
#endif

int main(void) {
#ifdef LUMIQO_TRIAL_FAIL
  FailEarly();
#endif
  SystemCoreClockUpdate();
  SPI_Slaver_Init(USIC0_CH0);
  ADC_Init();
  P0_0_set_mode(kOpenDrain);
  P0_1_set_mode(kOpenDrain);
  P0_6_set_mode(kOpenDrain);
  P0_7_set_mode(kOpenDrain);
  P0_8_set_mode(kOpenDrain);
  P0_9_set_mode(kOpenDrain);
  (void)SysTick_Config(SystemCoreClock / 1000u);
#if defined(LUMIQO_TRIAL_FAIL) && LUMIQO_TRIAL_FAIL == 5
  WaitMs(300);
  NVIC_SystemReset();
#elif defined(LUMIQO_TRIAL_FAIL) && LUMIQO_TRIAL_FAIL == 6
  WaitMs(BOOT_TRIAL_MS + 500);
  (void)TRIAL_Confirm();
#elif !defined(LUMIQO_NO_CONFIRM)
  (void)TRIAL_Confirm();  // on a failed write the watchdog ends the trial: nothing else to do
#endif
  for (;;) {
  }
}
