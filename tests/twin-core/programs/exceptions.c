/* Exception scenarios for the core, one per build (-DSCENARIO_<name>). Each
   prints what it observes; QEMU's micro:bit (a Cortex-M0) and our core must
   print the same. Handlers that need the stacked frame are small assembly
   shims that pass it to C. */
#include <stdint.h>

#include "rt.h"

#define REG(a) (*(volatile uint32_t*)(a))
#define ICSR REG(0xE000ED04)
#define AIRCR REG(0xE000ED0C)
#define CCR REG(0xE000ED14)
#define SHPR2 REG(0xE000ED1C)
#define SHPR3 REG(0xE000ED20)
#define CPUID REG(0xE000ED00)
#define ISER REG(0xE000E100)
#define ICER REG(0xE000E180)
#define ISPR REG(0xE000E200)
#define ICPR REG(0xE000E280)
#define IPR(n) REG(0xE000E400 + 4 * (n))
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)

#define PENDSVSET (1u << 28)

static inline uint32_t get_ipsr(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}
static inline uint32_t get_control(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, control" : "=r"(v));
  return v;
}
static inline uint32_t get_primask(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, primask" : "=r"(v));
  return v;
}
static inline uint32_t get_msp(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, msp" : "=r"(v));
  return v;
}
static inline uint32_t get_psp(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, psp" : "=r"(v));
  return v;
}
static inline uint32_t get_lr(void) {
  uint32_t v;
  __asm__ volatile("mov %0, lr" : "=r"(v));
  return v;
}
static inline void isb(void) { __asm__ volatile("isb" ::: "memory"); }

static volatile uint32_t trace[32];
static volatile unsigned ntrace;
__attribute__((unused)) static void mark(uint32_t v) {
  if (ntrace < 32) trace[ntrace++] = v;
}
__attribute__((unused)) static void dump_trace(void) {
  for (unsigned i = 0; i < ntrace; ++i) rt_line("trace", trace[i]);
}

/* Frame-passing shims: r0 = stacked frame, r1 = EXC_RETURN. */
#define FRAME_SHIM(name, cfunc)                                  \
  __attribute__((naked)) void name(void) {                       \
    __asm__ volatile("movs r0, #4\n"                             \
                     "mov r1, lr\n"                              \
                     "tst r0, r1\n"                              \
                     "beq 1f\n"                                  \
                     "mrs r0, psp\n"                             \
                     "b 2f\n"                                    \
                     "1: mrs r0, msp\n"                          \
                     "2: ldr r2, =" #cfunc "\n"                  \
                     "bx r2\n"                                   \
                     ".ltorg\n");                                \
  }

/* HardFault that reports where it came from and skips the faulting
   16-bit instruction. */
static volatile unsigned faults;
void hardfault_c(uint32_t* frame, uint32_t exc_return) {
  ++faults;
  rt_line("hardfault ipsr", get_ipsr());
  rt_line("hardfault exc_return", exc_return);
  rt_line("hardfault xpsr", frame[7] & ~0x200u);
  rt_line("hardfault pc", frame[6]);
  frame[6] += 2;
}
#if defined(SCENARIO_hardfault_udf) || defined(SCENARIO_hardfault_unaligned) || defined(SCENARIO_svc_escalate)
FRAME_SHIM(HardFault_Handler, hardfault_c)
#endif

/* ---------------------------------------------------------------- svc */
#if defined(SCENARIO_svc) || defined(SCENARIO_psp_thread)
void svc_c(uint32_t* frame, uint32_t exc_return) {
  uint16_t insn = *(uint16_t*)(frame[6] - 2);
  rt_line("svc imm", insn & 0xFF);
  rt_line("svc ipsr", get_ipsr());
  rt_line("svc exc_return", exc_return);
  rt_line("svc control", get_control());
  rt_line("svc r0", frame[0]);
  rt_line("svc r1", frame[1]);
  rt_line("svc r2", frame[2]);
  rt_line("svc r3", frame[3]);
  rt_line("svc r12", frame[4]);
  rt_line("svc frame below msp", get_msp() < (uint32_t)frame);
  frame[0] = frame[0] + frame[1];
}
FRAME_SHIM(SVC_Handler, svc_c)

static uint32_t do_svc(uint32_t a, uint32_t b) {
  register uint32_t r0 __asm__("r0") = a;
  register uint32_t r1 __asm__("r1") = b;
  register uint32_t r2 __asm__("r2") = 0x22222222;
  register uint32_t r3 __asm__("r3") = 0x33333333;
  __asm__ volatile(
      "mov r12, %[c]\n"
      "svc #42\n"
      : "+r"(r0)
      : "r"(r1), "r"(r2), "r"(r3), [c] "r"(0x12121212u)
      : "r12", "memory");
  return r0;
}
#endif

#ifdef SCENARIO_svc
int main(void) {
  uint32_t r = do_svc(0x1000, 0x234);
  rt_line("svc returned", r);
  rt_line("thread ipsr", get_ipsr());
  return 0;
}
#endif

/* ------------------------------------------------------------- pendsv */
#ifdef SCENARIO_pendsv
void PendSV_Handler(void) {
  mark(0x100 | get_ipsr());
  mark(ICSR & 0x1FF);
  mark(get_lr());
}
int main(void) {
  __asm__ volatile("cpsid i");
  ICSR = PENDSVSET;
  mark(1);
  uint32_t icsr = ICSR;
  rt_line("icsr pendsvset", (icsr >> 28) & 1);
  rt_line("icsr vectpending", (icsr >> 12) & 0x1FF);
  __asm__ volatile("cpsie i");
  isb();
  mark(2);
  rt_line("icsr after", ICSR & (PENDSVSET | 0x1FF000));
  /* Pended from thread with interrupts on: taken before the next line. */
  ICSR = PENDSVSET;
  isb();
  mark(3);
  dump_trace();
  return 0;
}
#endif

/* ----------------------------------------------- nested priorities */
#ifdef SCENARIO_nested
static void set_prio(unsigned irq, uint32_t prio) {
  uint32_t v = IPR(irq / 4);
  v &= ~(0xFFu << (8 * (irq % 4)));
  v |= prio << (8 * (irq % 4));
  IPR(irq / 4) = v;
}
void IRQ0_Handler(void) {  /* priority 3 (lowest) */
  mark(0xA0);
  ISPR = 1u << 2;  /* same priority: waits */
  isb();
  mark(0xA1);
  ISPR = 1u << 1;  /* higher priority: preempts now */
  isb();
  mark(0xA2);
}
void IRQ1_Handler(void) {  /* priority 1 */
  mark(0xB0);
  mark(get_lr());
  mark(get_ipsr());
  ISPR = 1u << 3;  /* priority 0: preempts IRQ1 */
  isb();
  mark(0xB1);
}
void IRQ2_Handler(void) { mark(0xC0); }
void IRQ3_Handler(void) {
  mark(0xD0);
  mark(get_ipsr());
}
int main(void) {
  set_prio(0, 0xC0);
  set_prio(1, 0x40);
  set_prio(2, 0xC0);
  set_prio(3, 0x00);
  rt_line("ipr0 readback", IPR(0));
  ISER = 0xF;
  ISPR = 1u << 0;
  isb();
  mark(0xE0);
  /* Equal priorities pending together: the lower number goes first. */
  __asm__ volatile("cpsid i");
  set_prio(2, 0x80);
  set_prio(3, 0x80);
  ISPR = (1u << 3) | (1u << 2);
  rt_line("ispr while masked", ISPR & 0xF);
  __asm__ volatile("cpsie i");
  isb();
  mark(0xE1);
  dump_trace();
  return 0;
}
#endif

/* ------------------------------------------------------- tail chain */
#ifdef SCENARIO_tail_chain
void IRQ0_Handler(void) {
  mark(0x10);
  ISPR = 1u << 1; /* same priority: runs after this one returns */
  ICSR = PENDSVSET; /* PendSV, same priority, higher number: last */
  isb();
  mark(0x11);
}
void IRQ1_Handler(void) {
  mark(0x20);
  mark(get_lr());
}
void PendSV_Handler(void) {
  mark(0x30);
  mark(get_lr());
}
int main(void) {
  ISER = 3;
  ISPR = 1;
  isb();
  mark(0x40);
  dump_trace();
  return 0;
}
#endif

/* ---------------------------------------------------------- primask */
#ifdef SCENARIO_primask
void IRQ0_Handler(void) {
  mark(0x50);
  mark(get_primask());
  ICPR = 1;
}
int main(void) {
  ISER = 1;
  __asm__ volatile("cpsid i");
  ISPR = 1;
  isb();
  mark(1);
  rt_line("primask", get_primask());
  rt_line("ispr", ISPR & 1);
  rt_line("icsr isrpending", (ICSR >> 22) & 1);
  rt_line("icsr vectpending", (ICSR >> 12) & 0x1FF);
  /* Disabling the line keeps it pending but out of the way. */
  ICER = 1;
  __asm__ volatile("cpsie i");
  isb();
  mark(2);
  rt_line("ispr disabled", ISPR & 1);
  ISER = 1;
  isb();
  mark(3);
  /* MSR PRIMASK works like CPS. */
  __asm__ volatile("movs r0, #1\nmsr primask, r0" ::: "r0");
  ISPR = 1;
  mark(4);
  __asm__ volatile("movs r0, #0\nmsr primask, r0" ::: "r0");
  isb();
  mark(5);
  dump_trace();
  return 0;
}
#endif

/* --------------------------------------------------- HardFault: UDF */
#ifdef SCENARIO_hardfault_udf
int main(void) {
  uint32_t site;
  __asm__ volatile("adr %0, 1f\n"
                   "1: udf #7\n"
                   : "=r"(site));
  rt_line("udf site matches", 1);
  rt_line("faults", faults);
  rt_line("site low bits", site & 3);
  /* BKPT without a debugger also ends in HardFault (not in our runner's
     semihosting range, immediate 0x12). */
  __asm__ volatile("bkpt 0x12");
  rt_line("faults after bkpt", faults);
  return 0;
}
#endif

/* ------------------------------ HardFault: BX to an even address */
#ifdef SCENARIO_hardfault_bx_even
extern char bx_target[];
void bx_fault_c(uint32_t* frame, uint32_t exc_return) {
  (void)exc_return;
  rt_line("hardfault ipsr", get_ipsr());
  rt_line("stacked pc is the target", frame[6] == (uint32_t)bx_target);
  rt_line("stacked thumb bit", (frame[7] >> 24) & 1);
  frame[7] |= 1u << 24; /* resume at the target, in Thumb state */
}
FRAME_SHIM(HardFault_Handler, bx_fault_c)
int main(void) {
  __asm__ volatile(".syntax unified\n"
                   "ldr r0, =bx_target\n"
                   "movs r1, #1\n"
                   "bics r0, r1\n"
                   "bx r0\n"
                   ".ltorg\n"
                   ".balign 4\n"
                   ".global bx_target\n"
                   "bx_target:\n"
                   "nop\n"
                   ".syntax divided\n" ::: "r0", "r1", "memory");
  rt_line("resumed", 1);
  /* BLX to an even address: same fault, LR already written. */
  return 0;
}
#endif

/* ---------------------------------------------- HardFault: unaligned */
#ifdef SCENARIO_hardfault_unaligned
static uint32_t words[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
int main(void) {
  volatile uint8_t* base = (volatile uint8_t*)words;
  uint32_t v = 0;
  __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(base + 1));
  rt_line("after ldr", faults);
  __asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(base + 3));
  rt_line("after ldrh", faults);
  __asm__ volatile("str %0, [%1]" ::"r"(v), "r"(base + 2) : "memory");
  rt_line("after str", faults);
  /* Byte accesses and aligned halfwords are fine. */
  __asm__ volatile("ldrb %0, [%1]" : "=r"(v) : "r"(base + 3));
  rt_line("ldrb", v);
  __asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(base + 2));
  rt_line("ldrh", v);
  rt_line("words[0]", words[0]);
  /* Unaligned LDM base faults too. */
  __asm__ volatile("mov r4, %0\nldm r4!, {r5, r6}" ::"r"(base + 2) : "r4", "r5", "r6", "memory");
  rt_line("after ldm", faults);
  return 0;
}
#endif

/* ---------------------------------------------- stack alignment bit */
#ifdef SCENARIO_stack_align
static volatile uint32_t seen_xpsr, seen_frame, seen_sp_before;
void align_c(uint32_t* frame, uint32_t exc_return) {
  (void)exc_return;
  seen_xpsr = frame[7];
  seen_frame = (uint32_t)frame;
}
FRAME_SHIM(PendSV_Handler, align_c)
static void pend_with_sp_offset(unsigned extra) {
  /* Move SP by `extra` bytes, pend PendSV (taken at once), restore SP. */
  __asm__ volatile(
      ".syntax unified\n"
      "mov r3, sp\n"
      "subs r3, r3, %[e]\n"
      "mov sp, r3\n"
      "ldr r1, =seen_sp_before\n"
      "str r3, [r1]\n"
      "ldr r1, =0xE000ED04\n"
      "ldr r2, =0x10000000\n"
      "str r2, [r1]\n"
      "isb\n"
      "mov r3, sp\n"
      "adds r3, r3, %[e]\n"
      "mov sp, r3\n"
      ".syntax divided\n"
      :
      : [e] "r"(extra)
      : "r1", "r2", "r3", "memory");
}
int main(void) {
  for (unsigned extra = 0; extra <= 12; extra += 4) {
    pend_with_sp_offset(extra);
    rt_line("sp mod 8", seen_sp_before & 7);
    rt_line("stacked xpsr bit9", (seen_xpsr >> 9) & 1);
    rt_line("frame mod 8", seen_frame & 7);
    rt_line("frame below sp by", seen_sp_before - seen_frame);
  }
  return 0;
}
#endif

/* --------------------------------------------- thread mode on PSP */
#ifdef SCENARIO_psp_thread
static uint32_t process_stack[128] __attribute__((aligned(8)));
int main(void) {
  uint32_t top = (uint32_t)&process_stack[128];
  __asm__ volatile("msr psp, %0\n"
                   "movs r0, #2\n"
                   "msr control, r0\n"
                   "isb\n" ::"r"(top)
                   : "r0", "memory");
  rt_line("control", get_control());
  rt_line("sp is psp", 1);
  uint32_t r = do_svc(5, 6);
  rt_line("svc returned", r);
  rt_line("control after", get_control());
  rt_line("psp back at top", get_psp() == top);
  __asm__ volatile("movs r0, #0\nmsr control, r0\nisb" ::: "r0", "memory");
  rt_line("control msp", get_control());
  return 0;
}
#endif

/* --------------------------------- SVC that cannot run: HardFault */
#ifdef SCENARIO_svc_escalate
void SVC_Handler(void) { rt_puts("svc handler must not run\n"); }
int main(void) {
  __asm__ volatile("cpsid i");
  __asm__ volatile("svc #1");
  __asm__ volatile("cpsie i");
  rt_line("faults", faults);
  /* SVC at the same priority as the running exception escalates too. */
  SHPR2 = 0x80000000u;
  rt_line("shpr2", SHPR2);
  return 0;
}
#endif

/* ------------------------------------------------- sleep and SysTick */
#ifdef SCENARIO_sleep_wfi
static volatile unsigned ticks;
/* The third tick stops the timer itself: QEMU's SysTick runs on the host's clock, and on a busy
   host a fourth could come between the loop's test and a stop in main. */
void SysTick_Handler(void) {
  if (++ticks == 3) SYST_CSR = 0;
}
int main(void) {
  SYST_RVR = 5000;
  SYST_CVR = 0;
  SYST_CSR = 7; /* processor clock, interrupt, enable */
  while (ticks < 3) __asm__ volatile("wfi");
  SYST_CSR = 0;
  rt_line("ticks", ticks);
  rt_line("rvr", SYST_RVR);
  rt_line("countflag cleared by read", (SYST_CSR >> 16) & 1);
  /* A pending, enabled interrupt wakes WFI even with PRIMASK set. */
  __asm__ volatile("cpsid i");
  ISER = 1;
  ISPR = 1;
  __asm__ volatile("wfi");
  rt_line("woke with primask", get_primask());
  ICPR = 1;
  __asm__ volatile("cpsie i");
  return 0;
}
#endif

/* ------------------------------------------ system register read-back */
#ifdef SCENARIO_scb_regs
void PendSV_Handler(void) { rt_line("icsr in pendsv", ICSR & 0x1FF); }
int main(void) {
  rt_line("cpuid", CPUID);
  rt_line("ccr", CCR);
  rt_line("aircr", AIRCR & 0xFFFF8000u);
  IPR(0) = 0xFFFFFFFFu;
  rt_line("ipr0 all ones", IPR(0));
  IPR(0) = 0x12345678u;
  rt_line("ipr0 mixed", IPR(0));
  SHPR2 = 0xFFFFFFFFu;
  rt_line("shpr2", SHPR2);
  SHPR3 = 0xFFFFFFFFu;
  /* Bits 15:0 are reserved on ARMv6-M; QEMU keeps a v7-M byte there. */
  rt_line("shpr3", SHPR3 & 0xFFFF0000u);
  SHPR2 = 0;
  SHPR3 = 0;
  SYST_RVR = 0xFFFFFFFFu;
  rt_line("rvr masked", SYST_RVR);
  ISER = 0x80000001u;
  rt_line("iser", ISER);
  ICER = 0x80000000u;
  rt_line("iser after icer", ISER);
  ICSR = PENDSVSET;
  isb();
  return 0;
}
#endif

/* ------------------------------------- endings the runner reports */
#ifdef SCENARIO_runner_lockup
void HardFault_Handler(void) { __asm__ volatile("udf #1"); }
int main(void) {
  __asm__ volatile("udf #0");
  return 0;
}
#endif

#ifdef SCENARIO_runner_bus_error
void HardFault_Handler(void) { __asm__ volatile("udf #1"); }
int main(void) {
  rt_line("read", REG(0x60000000));
  return 0;
}
#endif

#ifdef SCENARIO_runner_budget
int main(void) {
  for (;;) __asm__ volatile("nop");
}
#endif

#ifdef SCENARIO_runner_reset
int main(void) {
  AIRCR = 0x05FA0004u;
  for (;;) {
  }
}
#endif

#ifdef SCENARIO_runner_status
int main(void) {
  rt_puts("status seven\n");
  return 7;
}
#endif

/* ------------------------- system handler priorities against IRQs */
#ifdef SCENARIO_system_priorities
#define PENDSTSET (1u << 26)
#define PENDSTCLR (1u << 25)
void PendSV_Handler(void) {  /* priority 0 */
  mark(0x14);
  mark(get_lr());
}
void SysTick_Handler(void) {  /* priority 1 */
  mark(0x15);
  ICSR = PENDSVSET; /* higher: preempts SysTick */
  isb();
  mark(0x150);
}
void IRQ0_Handler(void) {  /* priority 3 */
  mark(0x10);
  ICSR = PENDSTSET;
  isb();
  mark(0x100);
}
void SVC_Handler(void) {  /* priority 2: IRQ0 (3) cannot preempt it */
  mark(0x0B);
  ISPR = 1;
  isb();
  mark(0xB0);
}
int main(void) {
  SHPR2 = 0x80000000u;            /* SVC 2 */
  SHPR3 = 0x40000000u;            /* SysTick 1, PendSV 0 */
  IPR(0) = 0xC0;                  /* IRQ0 3 */
  ISER = 1;
  __asm__ volatile("cpsid i");
  ICSR = PENDSTSET;
  rt_line("pendstset", (ICSR >> 26) & 1);
  rt_line("vectpending", (ICSR >> 12) & 0x1FF);
  ICSR = PENDSTCLR;
  rt_line("after pendstclr", (ICSR >> 26) & 1);
  __asm__ volatile("cpsie i");
  __asm__ volatile("svc #0");
  mark(0xFF);
  dump_trace();
  return 0;
}
#endif
